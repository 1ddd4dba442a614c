import { fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import DownloadLimitPanel from "../../src/components/DownloadLimitPanel.jsx";
import SettingsPage from "../../src/components/SettingsPage.jsx";
import { PROFILE, mockBridge, show, step } from "./helpers.jsx";

const INFO = { platform: "macos", version: "1.0.9", website: "https://pellaro.com" };

// The native side's answer: the saved limit, refusing what it refuses.
const saveLimit = ({ mbps }) =>
  mbps > 10000
    ? { error: { code: "invalid_input", message: "The download limit must be at most 10000 Mbps." } }
    : { download_limit_mbps: mbps };

const infoRows = () =>
  Object.fromEntries(
    [...document.querySelectorAll(".detail-row")].map((row) => [row.querySelector("dt").textContent, row.querySelector("dd").textContent]),
  );

describe("the settings page", () => {
  test("shows the account, the launcher's information once it answers, and signs out", async () => {
    const bridge = mockBridge({ app_info: INFO, settings_get: { download_limit_mbps: 0 }, open_website: null });
    bridge.hold("app_info");
    const onSignOut = vi.fn();
    const profile = { ...PROFILE, email: "ada@example.com" };
    await show(<SettingsPage profile={profile} onSignOut={onSignOut} />);

    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Account & app");
    expect(screen.getByText("ada").tagName).toBe("STRONG");
    expect(screen.getByText("ada@example.com")).toBeTruthy();
    expect(document.querySelector(".avatar").style.width).toBe("56px");
    expect(infoRows()).toEqual({ Version: "—", Platform: "—", Website: "—" });

    await step(() => bridge.release("app_info"));
    expect(infoRows()).toEqual({ Version: "1.0.9", Platform: "macOS", Website: "pellaro.com" });

    await step(() => fireEvent.click(screen.getByRole("button", { name: "Sign out" })));
    expect(onSignOut).toHaveBeenCalledTimes(1);
    expect(bridge.callsOf("sign_out")).toHaveLength(0);
  });

  test.each([
    ["an unknown platform and a plain web address", { platform: "haiku", version: "2.0", website: "http://example.test/x" }, ["haiku", "example.test/x"]],
    ["a website without a scheme", { ...INFO, platform: "windows", website: "pellaro.com" }, ["Windows", "pellaro.com"]],
    ["another scheme", { ...INFO, platform: "linux", website: "ftp://pellaro.com" }, ["Linux", "ftp://pellaro.com"]],
  ])("shows %s", async (_, info, [platform, website]) => {
    mockBridge({ app_info: info, settings_get: { download_limit_mbps: 0 } });
    await show(<SettingsPage profile={PROFILE} onSignOut={() => {}} />);
    expect(infoRows()).toMatchObject({ Platform: platform, Website: website });
  });

  test("without an e-mail address or launcher information, those stay blank and nothing fails", async () => {
    mockBridge({ app_info: { error: "Command app_info not found" }, settings_get: { error: "Command settings_get not found" } });
    await show(<SettingsPage profile={PROFILE} onSignOut={() => {}} />);
    expect(document.querySelector(".account-details").textContent).toBe("ada");
    expect(infoRows()).toEqual({ Version: "—", Platform: "—", Website: "—" });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  test.each([
    ["Manage account", "/account/settings"],
    ["Terms of Use", "/terms"],
    ["Privacy Policy", "/privacy"],
  ])("%s opens %s on the website, ignoring a failure", async (name, path) => {
    const bridge = mockBridge({ app_info: INFO, settings_get: { download_limit_mbps: 0 }, open_website: { error: { code: "browser", message: "no" } } });
    await show(<SettingsPage profile={PROFILE} onSignOut={() => {}} />);
    await step(() => fireEvent.click(screen.getByRole("button", { name })));
    expect(bridge.callsOf("open_website")).toEqual([{ cmd: "open_website", args: { path } }]);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("the download limit", () => {
  const toggle = () => screen.getByRole("switch", { name: "Limit download speed" });
  const field = () => screen.queryByRole("spinbutton", { name: "Download limit in megabits per second" });
  const approximation = () => document.querySelector(".limit-entry .muted")?.textContent ?? null;
  const activeChips = () => screen.queryAllByRole("button", { pressed: true }).map((chip) => chip.textContent);
  const sent = (bridge) => bridge.callsOf("settings_set_download_limit").map((call) => call.args.mbps);

  async function showPanel(saved) {
    const bridge = mockBridge({ settings_get: { download_limit_mbps: saved }, settings_set_download_limit: saveLimit });
    await show(<DownloadLimitPanel />);
    return bridge;
  }

  async function commit(text) {
    const input = field();
    input.focus();
    fireEvent.change(input, { target: { value: text } });
    await step(() => fireEvent.keyDown(input, { key: "Enter" }));
  }

  test("cannot be switched until the saved limit is known; when it cannot be read the switch is off and usable", async () => {
    const bridge = mockBridge({ settings_get: { download_limit_mbps: 25 } });
    bridge.hold("settings_get");
    await show(<DownloadLimitPanel />);
    expect(toggle().disabled).toBe(true);
    expect(toggle().getAttribute("aria-checked")).toBe("false");
    await step(() => bridge.release("settings_get", { error: { code: "io", message: "x" } }));
    expect(toggle().disabled).toBe(false);
    expect(toggle().getAttribute("aria-checked")).toBe("false");
    expect(field()).toBeNull();
  });

  test("switched on from nothing it sends 50; switched off it sends 0 and the options go", async () => {
    const bridge = await showPanel(0);
    expect(field()).toBeNull();
    await step(() => fireEvent.click(toggle()));
    expect(sent(bridge)).toEqual([50]);
    expect(toggle().getAttribute("aria-checked")).toBe("true");
    expect(field().value).toBe("50");
    expect(activeChips()).toEqual(["50 Mbps"]);
    expect(approximation()).toBe("≈ 6.0 MB/s");

    await step(() => fireEvent.click(toggle()));
    expect(sent(bridge)).toEqual([50, 0]);
    expect(toggle().getAttribute("aria-checked")).toBe("false");
    expect(field()).toBeNull();

    // Switched on again, the field is empty once more: 50 again.
    await step(() => fireEvent.click(toggle()));
    expect(sent(bridge)).toEqual([50, 0, 50]);
  });

  test.each([
    ["a fraction, rounded", "12.6", [13], "13", "≈ 1.5 MB/s"],
    ["zero", "0", [], "25", "≈ 3.0 MB/s"],
    ["a negative number", "-5", [], "25", "≈ 3.0 MB/s"],
    ["nothing", "", [], "25", "≈ 3.0 MB/s"],
    ["the saved limit again", "25", [], "25", "≈ 3.0 MB/s"],
    ["a limit the native side refuses", "20000", [20000], "20000", "≈ 3.0 MB/s"],
  ])("typing %s and leaving the field", async (_, typed, expected, shown, about) => {
    const bridge = await showPanel(25);
    await commit(typed);
    expect(sent(bridge)).toEqual(expected);
    expect(field().value).toBe(shown);
    expect(approximation()).toBe(about);
  });

  test("a refusal is shown until the next attempt, and the saved limit stays in force", async () => {
    const bridge = await showPanel(25);
    await commit("20000");
    expect(screen.getByRole("alert").textContent).toBe("The download limit must be at most 10000 Mbps.");
    expect(activeChips()).toEqual(["25 Mbps"]);

    bridge.hold("settings_set_download_limit");
    await step(() => fireEvent.click(screen.getByRole("button", { name: "100 Mbps" })));
    expect(screen.queryByRole("alert")).toBeNull();
    await step(() => bridge.release("settings_set_download_limit"));
    expect(activeChips()).toEqual(["100 Mbps"]);
    expect(field().value).toBe("100");
    expect(sent(bridge)).toEqual([20000, 100]);
  });

  test.each([
    [10, "≈ 1.2 MB/s"],
    [25, "≈ 3.0 MB/s"],
    [50, "≈ 6.0 MB/s"],
    [100, "≈ 11.9 MB/s"],
    [250, "≈ 29.8 MB/s"],
    [1, "≈ 122.1 KB/s"],
    [10000, "≈ 1.2 GB/s"],
  ])("%s Mbps is about %s", async (saved, text) => {
    await showPanel(saved);
    expect(approximation()).toBe(text);
    expect(activeChips()).toEqual([10, 25, 50, 100, 250].includes(saved) ? [`${saved} Mbps`] : []);
    expect(within(document.querySelector(".chips")).getAllByRole("button").map((chip) => chip.textContent)).toEqual(
      ["10 Mbps", "25 Mbps", "50 Mbps", "100 Mbps", "250 Mbps"],
    );
  });
});
