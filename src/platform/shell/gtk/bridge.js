// The launcher's bridge, injected into the app's top frame before any of the page's scripts.
//
//   window.pellaro.invoke(command, args)  -> Promise of the command's answer; rejects with the
//                                            error record {code, message} or with the shell's
//                                            plain-text refusal
//   window.pellaro.listen(event, handler) -> Promise of a function that ends the subscription;
//                                            handler receives the event's payload alone
//
// Events: "game-progress", "update-progress", and the window's own "window-focus" (the window
// gained focus) and "window-blur" (it lost it). An element carrying the attribute
// data-drag-strip moves the window when pressed with the primary button and dragged.
(() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.pellaro;
  if (!channel || window.pellaro) return;

  // Taken now, so that later changes to the page's globals cannot reroute the bridge.
  const post = channel.postMessage.bind(channel);
  const reject = Promise.reject.bind(Promise);
  const parse = JSON.parse;
  const listeners = new Map();
  let nextHandler = 1;

  // Every answer arrives as the JSON text of an envelope {ok, value | error}, exactly as the
  // native side wrote it, and is parsed here so that objects keep their members' order.
  function open(envelopeText) {
    const envelope = parse(envelopeText);
    return envelope.ok ? envelope.value : reject(envelope.error);
  }

  // The first message of the document asks for the key that every later call carries.
  const connected = post({ kind: "hello" }).then(open);

  function invoke(cmd, args) {
    return connected
      .then((key) => post({ kind: "call", key, cmd: String(cmd), args: args === undefined ? {} : args }))
      .then(open);
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return reject("listen needs a handler function");
    const id = nextHandler++;
    listeners.set(id, { event: String(event), handler });
    return invoke("shell:listen", { event: String(event), handler: id }).then(
      () => () => {
        if (!listeners.delete(id)) return Promise.resolve();
        return invoke("shell:unlisten", { handler: id });
      },
      (error) => {
        listeners.delete(id);
        return reject(error);
      });
  }

  function deliver(event, payloadJson) {
    const payload = JSON.parse(payloadJson);
    for (const entry of [...listeners.values()]) {
      if (entry.event !== event) continue;
      try {
        entry.handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  document.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || event.detail > 1) return;
    const target = event.target;
    if (!(target instanceof Element) || !target.hasAttribute("data-drag-strip")) return;
    event.preventDefault();
    invoke("shell:start_dragging", {}).catch((error) => console.error(error));
  }, true);

  Object.defineProperty(window, "__pellaroDeliver", { value: deliver });
  Object.defineProperty(window, "pellaro", { value: Object.freeze({ invoke, listen }), enumerable: true });
})();
