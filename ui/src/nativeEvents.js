// Subscriptions to the shell's events. The shell answers a subscription with a promise of the
// function that ends it, so a subscription may be ended before it has even started; and either
// step may fail, which must never surface as an unhandled rejection.
import { useEffect, useEffectEvent } from "react";

const ignore = () => {};

function callUnsubscribe(unsubscribe) {
  try {
    Promise.resolve(unsubscribe()).catch(ignore);
  } catch {
    // The subscription is gone either way.
  }
}

/**
 * Subscribes `handler` through `subscribe` (a function taking a handler and answering a promise
 * of the unsubscribe function, such as `uiCommands.onProgress`). Returns a function that ends
 * the subscription at once: the handler is not called after it, whenever the shell confirms.
 * A subscription the shell refuses simply never calls the handler.
 */
export function subscribeTo(subscribe, handler) {
  let ended = false;
  let unsubscribe = null;
  subscribe((payload) => {
    if (!ended) handler(payload);
  }).then((stop) => {
    if (typeof stop !== "function") return;
    if (ended) callUnsubscribe(stop);
    else unsubscribe = stop;
  }, ignore);
  return () => {
    if (ended) return;
    ended = true;
    if (unsubscribe) callUnsubscribe(unsubscribe);
  };
}

/**
 * Keeps `handler` subscribed through `subscribe` while the component is shown and `active`
 * holds. The handler may change from render to render without a new subscription; `subscribe`
 * should be a stable function.
 */
export function useNativeEvent(subscribe, handler, active = true) {
  const onEvent = useEffectEvent(handler);
  useEffect(() => {
    if (!active) return undefined;
    return subscribeTo(subscribe, (payload) => onEvent(payload));
  }, [subscribe, active]);
}
