import { fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import SignInScreen, { EXPIRED_MESSAGE, POLL_INTERVAL_MS } from "../../src/components/SignInScreen.jsx";
import { PROFILE, mockBridge, settle, show, step } from "./helpers.jsx";

const LINK = {
  user_code: "AB12CD",
  device_token: "device-1",
  expires_at: "2026-12-15T07:41:37Z",
  expires_in: 600,
  link_url: "https://pellaro.com/link?code=AB12CD",
};
const PENDING = { status: "pending" };
const APPROVED = { status: "approved", profile: PROFILE };
const NETWORK = { error: { code: "network", message: "Can't reach Pellaro. Check your internet connection and try again." } };

function setUp(answers = {}) {
  const bridge = mockBridge({ link_start: LINK, link_open_browser: null, link_poll: PENDING, open_website: null, ...answers });
  const onSignedIn = vi.fn();
  return { bridge, onSignedIn };
}

async function startSignIn(answers) {
  const { bridge, onSignedIn } = setUp(answers);
  await show(<SignInScreen onSignedIn={onSignedIn} />);
  await step(() => fireEvent.click(screen.getByRole("button", { name: "Sign in with Pellaro" })));
  return { bridge, onSignedIn };
}

const polls = (bridge) => bridge.callsOf("link_poll").length;
const alertText = () => screen.queryByRole("alert")?.textContent ?? null;
const waitingLine = () => document.querySelector(".waiting-line")?.textContent ?? null;
const shownCode = () => [...document.querySelectorAll(".code-box")].map((box) => box.textContent).join("");

afterEach(() => {
  delete navigator.clipboard;
});

describe("starting", () => {
  test("asks for a code, opens the link page and shows the code one character per box", async () => {
    const { bridge } = setUp();
    bridge.hold("link_start");
    await show(<SignInScreen onSignedIn={() => {}} />);
    await step(() => fireEvent.click(screen.getByRole("button", { name: "Sign in with Pellaro" })));
    const button = screen.getByRole("button", { name: "Preparing…" });
    expect(button.disabled).toBe(true);

    await step(() => bridge.release("link_start"));
    expect(shownCode()).toBe("AB12CD");
    expect(document.querySelectorAll(".code-box")).toHaveLength(6);
    expect(screen.getByRole("heading").textContent).toBe("Confirm in your browser");
    expect(bridge.callsOf("link_open_browser")).toEqual([{ cmd: "link_open_browser", args: { userCode: "AB12CD" } }]);
    expect(waitingLine()).toBe("Waiting for confirmation · expires in 10:00");
  });

  test("a failed start shows its message and the button is ready again", async () => {
    await startSignIn({ link_start: { error: { code: "rate_limited", message: "Too many codes. Wait a minute." } } });
    expect(alertText()).toBe("Too many codes. Wait a minute.");
    expect(screen.getByRole("button", { name: "Sign in with Pellaro" }).disabled).toBe(false);
  });

  test("a code that expires at once still opens the page, then asks to start again", async () => {
    const { bridge } = await startSignIn({ link_start: { ...LINK, expires_in: 0 } });
    expect(bridge.callsOf("link_open_browser")).toHaveLength(1);
    expect(alertText()).toBe(EXPIRED_MESSAGE);
    await settle(3 * POLL_INTERVAL_MS);
    expect(polls(bridge)).toBe(0);
  });

  test("a failure to open the browser is not shown", async () => {
    await startSignIn({ link_open_browser: { error: { code: "browser", message: "Couldn't open your browser: x" } } });
    expect(alertText()).toBeNull();
    expect(shownCode()).toBe("AB12CD");
  });
});

describe("polling", () => {
  test("every 2000 ms after the last answer, until the link is approved", async () => {
    const { bridge, onSignedIn } = await startSignIn();
    await settle(POLL_INTERVAL_MS - 1);
    expect(polls(bridge)).toBe(0);
    await settle(1);
    expect(bridge.callsOf("link_poll")).toEqual([{ cmd: "link_poll", args: { deviceToken: "device-1" } }]);

    await settle(POLL_INTERVAL_MS);
    expect(polls(bridge)).toBe(2);

    bridge.answers.link_poll = APPROVED;
    await settle(POLL_INTERVAL_MS);
    expect(onSignedIn).toHaveBeenCalledTimes(1);
    expect(onSignedIn).toHaveBeenCalledWith(PROFILE);
    await settle(5 * POLL_INTERVAL_MS);
    expect(polls(bridge)).toBe(3);
  });

  test("never has more than one poll outstanding", async () => {
    const { bridge } = await startSignIn();
    bridge.hold("link_poll");
    await settle(5 * POLL_INTERVAL_MS);
    expect(polls(bridge)).toBe(1);

    await step(() => bridge.release("link_poll", PENDING));
    await settle(POLL_INTERVAL_MS);
    expect(polls(bridge)).toBe(2);
  });

  test("rides out lost connections; the first other failure ends the wait with its message", async () => {
    const { bridge } = await startSignIn({ link_poll: NETWORK });
    await settle(3 * POLL_INTERVAL_MS);
    expect(polls(bridge)).toBe(3);
    expect(shownCode()).toBe("AB12CD");

    bridge.answers.link_poll = { error: { code: "link_expired", message: "This sign-in code expired. Please start again." } };
    await settle(POLL_INTERVAL_MS);
    expect(alertText()).toBe("This sign-in code expired. Please start again.");
    await settle(3 * POLL_INTERVAL_MS);
    expect(polls(bridge)).toBe(4);
  });

  test("a failure without a code ends the wait as well", async () => {
    await startSignIn({ link_poll: { error: "Command link_poll not found" } });
    await settle(POLL_INTERVAL_MS);
    expect(alertText()).toBe("Command link_poll not found");
  });

  test("a legal review notice replaces the countdown line and stays while polling goes on", async () => {
    const { bridge } = await startSignIn({ link_poll: { status: "legal_review", message: "Accept the new terms.", url: "x" } });
    await settle(POLL_INTERVAL_MS);
    const notice = () => document.querySelector(".alert.warning")?.textContent ?? null;
    expect(notice()).toBe("Accept the new terms. Review now");
    expect(waitingLine()).toBeNull();

    bridge.answers.link_poll = PENDING;
    await settle(POLL_INTERVAL_MS);
    expect(polls(bridge)).toBe(2);
    expect(notice()).toBe("Accept the new terms. Review now");

    await step(() => fireEvent.click(screen.getByRole("button", { name: "Review now" })));
    expect(bridge.callsOf("open_website")).toEqual([{ cmd: "open_website", args: { path: "/legal-review" } }]);

    // The code still expires at its deadline, 600 s after it was shown.
    await settle(600000 - 2 * POLL_INTERVAL_MS - 1000);
    expect(notice()).not.toBeNull();
    await settle(1000);
    expect(alertText()).toBe(EXPIRED_MESSAGE);
  });
});

describe("cancelling", () => {
  test("a poll answered after Cancel changes nothing and no poll follows", async () => {
    const { bridge, onSignedIn } = await startSignIn();
    bridge.hold("link_poll");
    await settle(POLL_INTERVAL_MS);
    await step(() => fireEvent.click(screen.getByRole("button", { name: "Cancel" })));
    expect(screen.getByRole("button", { name: "Sign in with Pellaro" })).toBeTruthy();
    expect(alertText()).toBeNull();

    await step(() => bridge.release("link_poll", APPROVED));
    await settle(5 * POLL_INTERVAL_MS);
    expect(onSignedIn).not.toHaveBeenCalled();
    expect(polls(bridge)).toBe(1);
  });

  test("a failed poll answered after Cancel shows nothing", async () => {
    const { bridge } = await startSignIn();
    bridge.hold("link_poll");
    await settle(POLL_INTERVAL_MS);
    await step(() => fireEvent.click(screen.getByRole("button", { name: "Cancel" })));
    await step(() => bridge.release("link_poll", { error: { code: "link_cancelled", message: "Sign-in was cancelled on the website." } }));
    expect(alertText()).toBeNull();
  });

  test("the poll timer stops with the wait", async () => {
    const { bridge } = await startSignIn();
    await settle(POLL_INTERVAL_MS - 500);
    await step(() => fireEvent.click(screen.getByRole("button", { name: "Cancel" })));
    await settle(5 * POLL_INTERVAL_MS);
    expect(polls(bridge)).toBe(0);
  });
});

describe("the countdown", () => {
  test.each([
    [1800, "30:00"],
    [65, "1:05"],
  ])("with %s s left the line ends in %s, and at 0 the wait ends", async (seconds, shown) => {
    const { bridge } = await startSignIn({ link_start: { ...LINK, expires_in: seconds } });
    expect(waitingLine()).toBe(`Waiting for confirmation · expires in ${shown}`);
    await settle(1000);
    expect(waitingLine()).toMatch(/expires in \d+:\d\d$/);
    expect(waitingLine()).not.toBe(`Waiting for confirmation · expires in ${shown}`);

    await settle(seconds * 1000 - 2000);
    expect(waitingLine()).toBe("Waiting for confirmation · expires in 0:01");
    await settle(1000);
    expect(alertText()).toBe(EXPIRED_MESSAGE);
    const pollsAtExpiry = polls(bridge);
    await settle(3 * POLL_INTERVAL_MS);
    expect(polls(bridge)).toBe(pollsAtExpiry);
  });
});

describe("copying the code", () => {
  test("marks the copy even when the clipboard refuses, and each click keeps its own timer", async () => {
    const writeText = vi.fn(() => Promise.reject(new Error("not allowed")));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await startSignIn();
    const code = screen.getByTitle("Copy code");
    const marked = () => code.querySelector(".code-icon").dataset.icon === "check";

    expect(marked()).toBe(false);
    await step(() => fireEvent.click(code));
    expect(writeText).toHaveBeenCalledWith("AB12CD");
    expect(marked()).toBe(true);

    await settle(1000);
    await step(() => fireEvent.click(code));
    await settle(599);
    expect(marked()).toBe(true);
    await settle(1);
    expect(marked()).toBe(false);
  });

  test("marks the copy without any clipboard at all", async () => {
    await startSignIn();
    const icon = () => screen.getByTitle("Copy code").querySelector(".code-icon").dataset.icon;
    expect(icon()).toBe("copy");
    await step(() => fireEvent.click(screen.getByTitle("Copy code")));
    expect(icon()).toBe("check");
  });
});

test("Create an account opens the sign-up page and Open browser again reopens the link page", async () => {
  const { bridge } = setUp({ open_website: { error: { code: "browser", message: "x" } } });
  await show(<SignInScreen onSignedIn={() => {}} />);
  await step(() => fireEvent.click(screen.getByRole("button", { name: "Create an account" })));
  expect(bridge.callsOf("open_website")).toEqual([{ cmd: "open_website", args: { path: "/signup" } }]);

  await step(() => fireEvent.click(screen.getByRole("button", { name: "Sign in with Pellaro" })));
  await step(() => fireEvent.click(screen.getByRole("button", { name: "Open browser again" })));
  expect(bridge.callsOf("link_open_browser").map((call) => call.args)).toEqual([{ userCode: "AB12CD" }, { userCode: "AB12CD" }]);
});
