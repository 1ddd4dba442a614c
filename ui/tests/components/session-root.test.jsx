import { fireEvent, screen } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import SessionRoot, { SESSION_CHECK_INTERVAL_MS } from "../../src/components/SessionRoot.jsx";
import { PROFILE, mockBridge, settle, show, step } from "./helpers.jsx";

const signedInAnswers = (extra = {}) => ({
  session_get: PROFILE,
  session_validate: PROFILE,
  app_info: { platform: "macos", version: "1.0.9", website: "https://pellaro.com" },
  ...extra,
});

const accountName = () => document.querySelector(".account-name")?.textContent ?? null;
const onSignInScreen = () => screen.queryByRole("button", { name: "Sign in with Pellaro" }) !== null;

describe("at start", () => {
  test("the splash stands until the stored session is known; a session shows the signed-in layout", async () => {
    const bridge = mockBridge(signedInAnswers());
    bridge.hold("session_get");
    const { container } = await show(<SessionRoot />);
    expect(container.querySelector(".splash")).not.toBeNull();
    expect(document.documentElement.dataset.platform).toBe("macos");

    await step(() => bridge.release("session_get"));
    expect(accountName()).toBe("ada");
    expect(screen.getByText("Signed in")).toBeTruthy();
    expect(bridge.callsOf("session_get")).toHaveLength(1);
    expect(bridge.callsOf("app_info")).toHaveLength(1);
  });

  test.each([
    ["nobody is signed in", null],
    ["the stored session cannot be read", { error: { code: "io", message: "A local data file is damaged: x" } }],
  ])("the sign-in screen when %s", async (_, answer) => {
    const bridge = mockBridge({ session_get: answer, app_info: { error: "Command app_info not found" } });
    await show(<SessionRoot />);
    expect(onSignInScreen()).toBe(true);
    expect(document.documentElement.hasAttribute("data-platform")).toBe(false);
    expect(bridge.callsOf("session_validate")).toHaveLength(0);
  });
});

describe("the session check", () => {
  test("runs at once, on every focus and every five minutes, and each answer refreshes the profile", async () => {
    const bridge = mockBridge(signedInAnswers());
    await show(<SessionRoot />);
    const checks = () => bridge.callsOf("session_validate").length;
    expect(checks()).toBe(1);

    bridge.answers.session_validate = { ...PROFILE, username: "ada.l" };
    await step(() => bridge.emit("window-focus", null));
    expect(checks()).toBe(2);
    expect(accountName()).toBe("ada.l");

    await settle(SESSION_CHECK_INTERVAL_MS - 1);
    expect(checks()).toBe(2);
    bridge.answers.session_validate = { ...PROFILE, username: "lovelace" };
    await settle(1);
    expect(checks()).toBe(3);
    expect(accountName()).toBe("lovelace");
  });

  test("a failed check changes nothing", async () => {
    const bridge = mockBridge(signedInAnswers({ session_validate: { error: { code: "io", message: "x" } } }));
    await show(<SessionRoot />);
    await step(() => bridge.emit("window-focus", null));
    expect(accountName()).toBe("ada");
  });

  test("an answer of null signs out, and then nothing checks any more", async () => {
    const bridge = mockBridge(signedInAnswers());
    await show(<SessionRoot />);

    bridge.answers.session_validate = null;
    await step(() => bridge.emit("window-focus", null));
    expect(onSignInScreen()).toBe(true);
    const checks = bridge.callsOf("session_validate").length;

    await step(() => bridge.emit("window-focus", null));
    await settle(3 * SESSION_CHECK_INTERVAL_MS);
    expect(bridge.callsOf("session_validate")).toHaveLength(checks);
  });

  test("signing in starts the check; signing out stops it", async () => {
    const approved = { status: "approved", profile: { ...PROFILE, username: "grace" } };
    const bridge = mockBridge({
      session_get: null,
      app_info: {},
      link_start: { user_code: "AB12CD", device_token: "dt", expires_at: "", expires_in: 600, link_url: "" },
      link_open_browser: null,
      link_poll: approved,
      session_validate: approved.profile,
      sign_out: { error: "Command sign_out not found" },
    });
    await show(<SessionRoot />);
    await step(() => fireEvent.click(screen.getByRole("button", { name: "Sign in with Pellaro" })));
    await settle(2000);
    expect(accountName()).toBe("grace");
    expect(bridge.callsOf("session_validate")).toHaveLength(1);

    await step(() => fireEvent.click(screen.getByRole("button", { name: "Settings" })));
    await step(() => fireEvent.click(screen.getByRole("button", { name: "Sign out" })));
    expect(bridge.callsOf("sign_out")).toHaveLength(1);
    expect(onSignInScreen()).toBe(true);
    await step(() => bridge.emit("window-focus", null));
    await settle(SESSION_CHECK_INTERVAL_MS);
    expect(bridge.callsOf("session_validate")).toHaveLength(1);
  });

  test("a check answered after signing out does not bring the layout back", async () => {
    const bridge = mockBridge(signedInAnswers({ sign_out: null }));
    await show(<SessionRoot />);
    bridge.hold("session_validate");
    await step(() => bridge.emit("window-focus", null));

    await step(() => fireEvent.click(screen.getByRole("button", { name: "Settings" })));
    await step(() => fireEvent.click(screen.getByRole("button", { name: "Sign out" })));
    expect(onSignInScreen()).toBe(true);
    await step(() => bridge.release("session_validate", PROFILE));
    expect(onSignInScreen()).toBe(true);
  });
});
