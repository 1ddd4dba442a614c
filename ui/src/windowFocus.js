// The window gaining focus, as the shell reports it. The shell settles focus changes before it
// reports them, so the short loss of focus that dragging the window causes never arrives here.
import { listen } from "./bridge.js";

const FOCUS_EVENT = "window-focus";

/**
 * Calls `handler` every time the window gains focus, until the returned function is called. A
 * shell that cannot subscribe simply never calls the handler.
 */
export function onWindowFocus(handler) {
  let ended = false;
  let unlisten = null;
  listen(FOCUS_EVENT, () => {
    if (!ended) handler();
  }).then(
    (stop) => {
      if (ended) stop();
      else unlisten = stop;
    },
    () => {},
  );
  return () => {
    ended = true;
    if (unlisten) Promise.resolve(unlisten()).catch(() => {});
  };
}
