// The toast's place: at the bottom centre of the window, unless a toast there would meet an element
// it must not cover (an open confirmation), in which case it shows just above that element.
import { createContext, useContext, useLayoutEffect } from "react";
import { watchPosition } from "./onScreen.js";

// How far the toast keeps from the element it must not cover.
const CLEARANCE = 12;

/** Hands the layout the element its toast must not cover, or null when there is none. */
export const ToastObstacle = createContext(() => {});

/** While `active`, the layout's toast keeps clear of the element of `ref`. */
export function useToastObstacle(ref, active) {
  const setObstacle = useContext(ToastObstacle);
  useLayoutEffect(() => {
    if (!active) return undefined;
    setObstacle(ref.current);
    return () => setObstacle(null);
  }, [setObstacle, ref, active]);
}

/**
 * Places the toast region of `regionRef` clear of `obstacle` while it shows `text`, and again
 * whenever the obstacle may have moved or the toast's size changed (a text of one or two lines).
 */
export function useToastPlacement(regionRef, text, obstacle) {
  useLayoutEffect(() => {
    const region = regionRef.current;
    const place = () => placeToast(region, obstacle);
    place();
    if (obstacle === null || text === null) return undefined;
    const stopWatching = watchPosition(obstacle, place);
    const resized = new ResizeObserver(place);
    resized.observe(region);
    return () => {
      stopWatching();
      resized.disconnect();
    };
  }, [regionRef, text, obstacle]);
}

function placeToast(region, obstacle) {
  region.style.bottom = "";
  if (obstacle === null || region.firstElementChild === null) return;
  const toast = region.getBoundingClientRect();
  const box = obstacle.getBoundingClientRect();
  const meets =
    toast.left < box.right + CLEARANCE &&
    box.left - CLEARANCE < toast.right &&
    toast.top < box.bottom + CLEARANCE &&
    box.top - CLEARANCE < toast.bottom;
  // Above it there is always room: a toast at the bottom meets the box only when the box stands in
  // the lower part of the window, and the window is never less than 640px high.
  if (meets) region.style.bottom = `${window.innerHeight - box.top + CLEARANCE}px`;
}
