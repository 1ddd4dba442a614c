// Where an element stands on the screen, for the controls that must not move under the pointer and
// the toast that must not cover them.

/**
 * Calls `onMaybeMoved` whenever `element` may have moved on the screen: a scroll anywhere in the
 * page, a new window size, or a new size of the element or of anything it sits in (which is how a
 * change of layout above it shows). Returns the function that stops watching.
 */
export function watchPosition(element, onMaybeMoved) {
  const listening = { capture: true, passive: true };
  document.addEventListener("scroll", onMaybeMoved, listening);
  window.addEventListener("resize", onMaybeMoved);
  const observer = new ResizeObserver(onMaybeMoved);
  for (let node = element; node && node !== document.body; node = node.parentElement) observer.observe(node);
  return () => {
    document.removeEventListener("scroll", onMaybeMoved, listening);
    window.removeEventListener("resize", onMaybeMoved);
    observer.disconnect();
  };
}
