import { render } from "@testing-library/react";
import { StrictMode, useState } from "react";
import { describe, expect, test, vi } from "vitest";
import { subscribeTo, useNativeEvent } from "../../src/nativeEvents.js";
import { installMockBridge } from "../mock-bridge.js";
import { settle, step } from "./helpers.jsx";

// A shell's subscription whose two steps can be told to fail: `listen` answers with the
// unsubscribe function (or refuses), and that function may reject or throw.
function fakeShell({ refuse = false, unsubscribeFails = null } = {}) {
  const handlers = new Set();
  const shell = {
    unsubscribed: 0,
    listen(handler) {
      if (refuse) return Promise.reject("Command listen not found");
      handlers.add(handler);
      return Promise.resolve(() => {
        shell.unsubscribed += 1;
        handlers.delete(handler);
        if (unsubscribeFails === "reject") return Promise.reject(new Error("gone"));
        if (unsubscribeFails === "throw") throw new Error("gone");
        return undefined;
      });
    },
    // Delivers to every handler the shell still holds, as a shell that has not yet processed an
    // unsubscribe would.
    emitToAll(payload, extra = []) {
      for (const handler of [...handlers, ...extra]) handler(payload);
    },
    listening: () => handlers.size,
  };
  return shell;
}

describe("subscribeTo", () => {
  test.each([
    ["an unsubscribe that works", {}],
    ["an unsubscribe that rejects", { unsubscribeFails: "reject" }],
    ["an unsubscribe that throws", { unsubscribeFails: "throw" }],
  ])("delivers payloads until ended, with %s", async (_, behaviour) => {
    const shell = fakeShell(behaviour);
    const seen = [];
    const end = subscribeTo(shell.listen, (payload) => seen.push(payload));
    await settle();
    shell.emitToAll(1);
    end();
    end();
    shell.emitToAll(2);
    await settle();
    expect(seen).toEqual([1]);
    expect(shell.unsubscribed).toBe(1);
  });

  test.each([
    ["works", {}],
    ["rejects", { unsubscribeFails: "reject" }],
  ])("ended before the shell confirms: unsubscribes on confirmation and never delivers (unsubscribe %s)", async (_, behaviour) => {
    const shell = fakeShell(behaviour);
    const handler = vi.fn();
    let pendingHandler = null;
    const end = subscribeTo((wrapped) => {
      pendingHandler = wrapped;
      return shell.listen(wrapped);
    }, handler);
    end();
    pendingHandler("late");
    await settle();
    expect(shell.unsubscribed).toBe(1);
    expect(shell.listening()).toBe(0);
    expect(handler).not.toHaveBeenCalled();
  });

  test("a refused subscription never calls the handler and ends quietly", async () => {
    const shell = fakeShell({ refuse: true });
    const handler = vi.fn();
    const end = subscribeTo(shell.listen, handler);
    await settle();
    end();
    expect(handler).not.toHaveBeenCalled();
  });
});

describe("useNativeEvent", () => {
  // Shows the latest payload with a prefix that changes with each click, without resubscribing.
  function Listener({ active }) {
    const [prefix, setPrefix] = useState(0);
    const [last, setLast] = useState("none");
    useNativeEvent(subscribeProgress, (payload) => setLast(`${prefix}:${payload.n}`), active);
    return (
      <button type="button" onClick={() => setPrefix(prefix + 1)}>
        {last}
      </button>
    );
  }
  const subscribeProgress = (handler) => window.pellaro.listen("game-progress", handler);

  test("keeps one subscription while shown and active, always calling the latest handler", async () => {
    const bridge = installMockBridge(window);
    const view = render(
      <StrictMode>
        <Listener active />
      </StrictMode>,
    );
    await settle();
    expect(bridge.listening("game-progress")).toBe(1);

    await step(() => bridge.emit("game-progress", { n: 1 }));
    expect(view.getByRole("button").textContent).toBe("0:1");
    await step(() => view.getByRole("button").click());
    await step(() => bridge.emit("game-progress", { n: 2 }));
    expect(view.getByRole("button").textContent).toBe("1:2");
    expect(bridge.listening("game-progress")).toBe(1);

    view.rerender(
      <StrictMode>
        <Listener active={false} />
      </StrictMode>,
    );
    await settle();
    expect(bridge.listening("game-progress")).toBe(0);

    view.rerender(
      <StrictMode>
        <Listener active />
      </StrictMode>,
    );
    await settle();
    expect(bridge.listening("game-progress")).toBe(1);
    view.unmount();
    await settle();
    expect(bridge.listening("game-progress")).toBe(0);
  });
});

test("the mock bridge answers every call with its own copy", async () => {
  const answer = { download_limit_mbps: 50, nested: { list: [1] } };
  const bridge = installMockBridge(window, { settings_get: answer, refuse: { error: { code: "io", message: "x" } } });
  const first = await bridge.invoke("settings_get");
  const second = await bridge.invoke("settings_get");
  expect(first).toEqual(answer);
  expect(second).toEqual(answer);
  expect(first).not.toBe(second);
  expect(first.nested).not.toBe(answer.nested);
  const failures = await Promise.all([bridge.invoke("refuse").catch((e) => e), bridge.invoke("refuse").catch((e) => e)]);
  expect(failures[0]).toEqual({ code: "io", message: "x" });
  expect(failures[0]).not.toBe(failures[1]);
});
