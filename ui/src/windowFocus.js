// The window gaining focus, as the shell reports it. The shell settles focus changes before it
// reports them, so the short loss of focus that dragging the window causes never arrives here.
import { listen } from "./bridge.js";
import { useNativeEvent } from "./nativeEvents.js";

/** Subscribes `handler` to the window gaining focus; resolves with the unsubscribe function. */
export const onWindowFocus = (handler) => listen("window-focus", handler);

/** Calls `handler` every time the window gains focus while the component is shown and `active` holds. */
export function useWindowFocus(handler, active = true) {
  useNativeEvent(onWindowFocus, handler, active);
}
