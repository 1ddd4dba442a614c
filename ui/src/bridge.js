// The one place that talks to the launcher's shell. The shell injects `window.pellaro` before the
// page's own scripts run; everything else in the interface goes through the functions here.

const MISSING = "The launcher's bridge is not available";

function shellBridge() {
  const bridge = typeof window === "undefined" ? undefined : window.pellaro;
  if (!bridge || typeof bridge.invoke !== "function" || typeof bridge.listen !== "function") {
    return null;
  }
  return bridge;
}

/**
 * Calls a native command. Resolves with its JSON answer; rejects with the error record
 * {code, message} or with the shell's plain-text refusal, exactly as the shell gives it.
 */
export function invoke(command, args = {}) {
  const bridge = shellBridge();
  if (!bridge) return Promise.reject(MISSING);
  try {
    return Promise.resolve(bridge.invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

/**
 * Subscribes `handler` to an event; it receives the event's payload alone. Resolves with the
 * function that ends the subscription.
 */
export function listen(event, handler) {
  const bridge = shellBridge();
  if (!bridge) return Promise.reject(MISSING);
  try {
    return Promise.resolve(bridge.listen(event, handler));
  } catch (error) {
    return Promise.reject(error);
  }
}
