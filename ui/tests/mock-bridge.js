// A stand-in for the launcher's bridge with the same surface as the one the shell injects:
// `window.pellaro.invoke(cmd, args)` → Promise and `listen(event, handler)` → Promise of an
// unlisten function. Browser tests install it before the page's scripts run.
//
// `answers` maps a command name to its answer: a value resolves, {error} rejects with that error
// (an error record or a plain text). A command without an answer is refused with a plain text as
// the shell refuses unknown commands. Calls are recorded in `calls`; `emit` delivers an event.
export function installMockBridge(target, answers = {}) {
  const listeners = new Map();
  const calls = [];
  const bridge = {
    calls,
    invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      if (!Object.hasOwn(answers, cmd)) return Promise.reject(`Command ${cmd} not found`);
      const answer = answers[cmd];
      if (answer && typeof answer === "object" && Object.hasOwn(answer, "error")) {
        return Promise.reject(answer.error);
      }
      return Promise.resolve(answer);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
  };
  target.pellaro = bridge;
  return bridge;
}
