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

// When the user acted: the event's time stamp, which shares its clock with performance.now(), so a
// click made early stays early however late its handler runs. An engine that stamps events on
// another clock (the epoch, as older ones did) would make every action look late and let it
// through: a stamp later than now is taken as now.
const actedAt = (event) => Math.min(event.timeStamp, performance.now());

/**
 * For a control that a click meant for something else must not reach: whether the user's action
 * that an event reports (a press, a click by pointer or keyboard) counts. It counts when it came
 * `ms` or more after the element of `ref` (the control, or what holds it when the control's own
 * look changes its size as it is pressed) appeared (again, when `shown` turns true) or last moved
 * on the screen, so that a click aimed at what was there before, or a second click of the one that
 * brought it, does nothing, even when its handler runs only after a busy moment of the page. The
 * returned question also looks where the element stands, as a move that no event has reported
 * restarts the wait.
 */
export function useClicksOnceStill(ref, ms, shown = true) {
  const guard = useRef({ stillSince: Infinity, look: () => {} });
  useLayoutEffect(() => {
    const state = guard.current;
    state.stillSince = Infinity;
    state.look = () => {};
    if (!shown) return undefined;
    const element = ref.current;
    let last = element.getBoundingClientRect();
    state.stillSince = performance.now();
    state.look = () => {
      const now = element.getBoundingClientRect();
      if (samePlace(now, last)) return;
      last = now;
      state.stillSince = performance.now();
    };
    return watchPosition(element, state.look);
  }, [ref, shown]);
  return useCallback(
    (event) => {
      guard.current.look();
      return actedAt(event) - guard.current.stillSince >= ms;
    },
    [ms],
  );
}
