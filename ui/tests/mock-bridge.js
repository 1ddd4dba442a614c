// A stand-in for the launcher's bridge with the same surface as the one the shell injects:
// `window.pellaro.invoke(cmd, args)` → Promise and `listen(event, handler)` → Promise of an
// unlisten function. Browser tests install it before the page's scripts run, so the function
// must stay self-contained (it is sent to the page as its source text).
//
// `answers` maps a command name to its answer: a value resolves, {error} rejects with that error
// (an error record or a plain text), and a function is called with the call's arguments and
// answers with what it returns (in any of these forms); every call receives its own copy. A command without an answer is refused
// with a plain text, as the shell refuses unknown commands. `answers` stays live: tests may change
// it at any time.
//
// `hold(cmd)` keeps later calls of a command unanswered until `release(cmd, answer)` answers the
// oldest of them (with `answers[cmd]` when no answer is given). Calls are recorded in `calls`;
// `emit` delivers an event to its current listeners.
export function installMockBridge(target, answers = {}) {
  const listeners = new Map();
  const calls = [];
  const holding = new Set();
  const held = new Map();

  function settle(cmd, args, answer, resolve, reject) {
    if (answer === undefined && !Object.hasOwn(answers, cmd)) {
      reject(`Command ${cmd} not found`);
      return;
    }
    const given = answer === undefined ? answers[cmd] : answer;
    // Every answer is a fresh copy, as the shell parses a new one for each call: a component that
    // keeps an answer and compares it with the next sees a change only where there is one.
    const value = structuredClone(typeof given === "function" ? given(args) : given);
    if (value && typeof value === "object" && Object.hasOwn(value, "error")) reject(value.error);
    else resolve(value);
  }

  const bridge = {
    calls,
    answers,
    invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      return new Promise((resolve, reject) => {
        if (!holding.has(cmd)) {
          settle(cmd, args, undefined, resolve, reject);
          return;
        }
        if (!held.has(cmd)) held.set(cmd, []);
        held.get(cmd).push({ args, resolve, reject });
      });
    },
    hold(cmd) {
      holding.add(cmd);
    },
    release(cmd, answer) {
      const call = held.get(cmd)?.shift();
      if (!call) throw new Error(`no call of ${cmd} is waiting`);
      settle(cmd, call.args, answer, call.resolve, call.reject);
    },
    waiting(cmd) {
      return held.get(cmd)?.length ?? 0;
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
    listening(event) {
      return listeners.get(event)?.size ?? 0;
    },
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
    callsOf(cmd) {
      return calls.filter((call) => call.cmd === cmd);
    },
  };
  target.pellaro = bridge;
  return bridge;
}
