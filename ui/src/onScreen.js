// Where an element stands on the screen, for the controls that must not move under the pointer and
// the toast that must not cover them.
import { useCallback, useLayoutEffect, useRef } from "react";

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

const samePlace = (a, b) => a.left === b.left && a.top === b.top && a.width === b.width && a.height === b.height;

/**
 * For a control that a click meant for something else must not reach: whether a click counts now.
 * It counts once the element of `ref` (the control, or what holds it when the control's own look
 * changes its size as it is pressed) has stood still on the screen for `ms` since it appeared
 * (again, when `shown` turns true) or last moved, so that a click aimed at what was there before,
 * or a second click of the one that brought it, does nothing. Returns the question for the click
 * handler, which also notices a move that no event has reported yet.
 */
export function useClicksOnceStill(ref, ms, shown = true) {
  const guard = useRef({ still: false, look: () => {} });
  useLayoutEffect(() => {
    const state = guard.current;
    state.still = false;
    if (!shown) return undefined;
    const element = ref.current;
    let timer;
    const restart = () => {
      state.still = false;
      clearTimeout(timer);
      timer = setTimeout(() => {
        state.still = true;
      }, ms);
    };
    let last = element.getBoundingClientRect();
    state.look = () => {
      const now = element.getBoundingClientRect();
      if (samePlace(now, last)) return;
      last = now;
      restart();
    };
    restart();
    const stop = watchPosition(element, state.look);
    return () => {
      stop();
      clearTimeout(timer);
    };
  }, [ref, ms, shown]);
  return useCallback(() => {
    guard.current.look();
    return guard.current.still;
  }, []);
}
