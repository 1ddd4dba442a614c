import { fireEvent, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, test } from "vitest";
import VersionGate from "../../src/components/VersionGate.jsx";
import { mockBridge, show, step } from "./helpers.jsx";

const ALLOWED = { status: "allowed" };
const OFFLINE = { error: { code: "network", message: "An Internet connection is required. Check your connection and try again." } };
const UPDATE = { status: "update_required", latest_version: "1.1.0", can_update: true };
const MANUAL_ONLY = { status: "update_required", latest_version: "2.0.0", can_update: false };

// An app beneath the gate with state of its own, to show that it stays mounted under the overlay.
function Counter() {
  const [count, setCount] = useState(0);
  return (
    <button type="button" onClick={() => setCount(count + 1)}>
      clicked {count}
    </button>
  );
}

const focusWindow = (bridge) => step(() => bridge.emit("window-focus", null));
const buttonNames = () => screen.getAllByRole("button").map((button) => button.textContent);

describe("the first check", () => {
  test("shows the splash until the service answers, then the app once it is allowed", async () => {
    const bridge = mockBridge({ version_check: ALLOWED });
    bridge.hold("version_check");
    const { container } = await show(<VersionGate><Counter /></VersionGate>);
    expect(container.querySelector(".splash")).not.toBeNull();
    expect(screen.queryByText(/clicked/)).toBeNull();

    await step(() => bridge.release("version_check"));
    expect(screen.getByText("clicked 0")).toBeTruthy();
    expect(container.querySelector(".gate")).toBeNull();
    expect(bridge.callsOf("version_check")).toHaveLength(1);
  });

  test("a failure of any kind is the offline screen, and Try again checks again", async () => {
    const bridge = mockBridge({ version_check: { error: "Command version_check not found" } });
    await show(<VersionGate><Counter /></VersionGate>);
    expect(screen.getByRole("heading").textContent).toBe("You're offline");
    expect(screen.getByText("An Internet connection is required. Check your connection and try again.")).toBeTruthy();
    expect(screen.queryByText(/clicked/)).toBeNull();

    bridge.answers.version_check = ALLOWED;
    await step(() => fireEvent.click(screen.getByRole("button", { name: "Try again" })));
    expect(screen.getByText("clicked 0")).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  test("an update that cannot be installed here asks for a manual download", async () => {
    const bridge = mockBridge({ version_check: MANUAL_ONLY, open_website: { error: { code: "browser", message: "no" } } });
    await show(<VersionGate><Counter /></VersionGate>);
    expect(screen.getByRole("heading").textContent).toBe("Update required");
    expect(screen.getByText("Pellaro 2.0.0 is available. Download it from pellaro.com to continue.")).toBeTruthy();
    expect(buttonNames()).toEqual(["Download from pellaro.com"]);
    expect(screen.getByRole("button").className).toContain("primary");

    await step(() => fireEvent.click(screen.getByRole("button", { name: "Download from pellaro.com" })));
    expect(bridge.callsOf("open_website")).toEqual([{ cmd: "open_website", args: { path: "/apps" } }]);
    expect(bridge.callsOf("update_install")).toHaveLength(0);
  });
});

describe("the self-update", () => {
  test("starts at once and shows its progress", async () => {
    const bridge = mockBridge({ version_check: UPDATE });
    bridge.hold("update_install");
    const { container } = await show(<VersionGate><Counter /></VersionGate>);
    expect(bridge.callsOf("update_install")).toHaveLength(1);
    expect(screen.getByRole("heading").textContent).toBe("Updating to 1.1.0");

    const labels = () => [...container.querySelectorAll(".progress-labels span")].map((span) => span.textContent);
    const fill = () => container.querySelector(".progress-fill");
    const bar = () => screen.getByRole("progressbar");
    const values = () => ["aria-valuemin", "aria-valuemax", "aria-valuenow"].map((name) => bar().getAttribute(name));
    expect(labels()).toEqual(["Connecting…"]);
    expect(fill().classList.contains("indeterminate")).toBe(true);
    expect(bar().getAttribute("aria-label")).toBe("Connecting…");
    expect(values()).toEqual([null, null, null]);

    await step(() => bridge.emit("update-progress", { phase: "downloading", downloaded: 1536, total: 2048 }));
    expect(labels()).toEqual(["Downloading", "1.5 KB of 2.0 KB"]);
    expect(fill().style.width).toBe("75%");
    expect(values()).toEqual(["0", "100", "75"]);

    await step(() => bridge.emit("update-progress", { phase: "downloading", downloaded: 4096, total: 2048 }));
    expect(fill().style.width).toBe("100%");

    await step(() => bridge.emit("update-progress", { phase: "downloading", downloaded: 10, total: 0 }));
    expect(labels()).toEqual(["Downloading"]);
    expect(fill().classList.contains("indeterminate")).toBe(true);
    expect(values()).toEqual([null, null, null]);

    for (const [phase, label] of [["verifying", "Checking the download"], ["installing", "Installing"], ["restarting", "Restarting Pellaro"]]) {
      await step(() => bridge.emit("update-progress", { phase, downloaded: 2048, total: 2048 }));
      expect(labels()).toEqual([label]);
      expect(fill().classList.contains("indeterminate")).toBe(true);
    }
  });

  test.each([
    [
      "the shell's refusal of an unknown command",
      "Command update_install not found",
      "Command update_install not found",
      ["Try again", "Download from pellaro.com"],
    ],
    [
      "a failure with another code",
      { code: "download_failed", message: "The update couldn't be downloaded (error 500)." },
      "The update couldn't be downloaded (error 500).",
      ["Try again", "Download from pellaro.com"],
    ],
    [
      "a failure that needs the user to finish by hand",
      { code: "manual_update", message: "Drag Pellaro to your Applications folder to finish the update." },
      "Drag Pellaro to your Applications folder to finish the update.",
      ["Download from pellaro.com"],
    ],
  ])("%s shows its message in place of the offer", async (_, failure, message, buttons) => {
    mockBridge({ version_check: UPDATE, update_install: { error: failure } });
    await show(<VersionGate><Counter /></VersionGate>);
    expect(screen.getByRole("heading").textContent).toBe("Update required");
    expect(screen.getByText(message)).toBeTruthy();
    expect(buttonNames()).toEqual(buttons);
    const download = screen.getByRole("button", { name: "Download from pellaro.com" });
    expect(download.className).toContain(buttons.length === 1 ? "primary" : "secondary");
  });

  test("Try again after a failed install installs the same version again, forgetting the old progress", async () => {
    const bridge = mockBridge({ version_check: UPDATE, update_install: { error: "Command update_install not found" } });
    const { container } = await show(<VersionGate><Counter /></VersionGate>);
    await step(() => bridge.emit("update-progress", { phase: "downloading", downloaded: 1, total: 2 }));

    bridge.hold("update_install");
    await step(() => fireEvent.click(screen.getByRole("button", { name: "Try again" })));
    expect(bridge.callsOf("update_install")).toHaveLength(2);
    expect(bridge.callsOf("version_check")).toHaveLength(1);
    expect(screen.getByRole("heading").textContent).toBe("Updating to 1.1.0");
    expect(container.querySelector(".progress-labels").textContent).toBe("Connecting…");
  });
});

describe("checks on focus", () => {
  test("never overlap, and none starts while the self-update runs", async () => {
    const bridge = mockBridge({ version_check: ALLOWED });
    await show(<VersionGate><Counter /></VersionGate>);

    bridge.hold("version_check");
    await focusWindow(bridge);
    await focusWindow(bridge);
    expect(bridge.callsOf("version_check")).toHaveLength(2);

    bridge.hold("update_install");
    await step(() => bridge.release("version_check", UPDATE));
    expect(bridge.callsOf("update_install")).toHaveLength(1);
    await focusWindow(bridge);
    expect(bridge.callsOf("version_check")).toHaveLength(2);
  });

  test("a refusal after the app was allowed lies over the app, which keeps its state beneath", async () => {
    const bridge = mockBridge({ version_check: ALLOWED });
    const { container } = await show(<VersionGate><Counter /></VersionGate>);
    fireEvent.click(screen.getByText("clicked 0"));
    fireEvent.click(screen.getByText("clicked 1"));

    const app = container.querySelector(".gate-app");
    expect(app.hasAttribute("inert")).toBe(false);

    screen.getByText("clicked 2").focus();
    bridge.answers.version_check = OFFLINE;
    await focusWindow(bridge);
    const overlay = screen.getByRole("dialog");
    expect(overlay.classList.contains("gate-overlay")).toBe(true);
    expect(overlay.textContent).toContain("You're offline");
    expect(container.textContent).toContain("clicked 2");
    // Beneath the gate the app is out of reach, and the keyboard is in the gate.
    expect(app.hasAttribute("inert")).toBe(true);
    expect(overlay.contains(document.activeElement)).toBe(true);

    bridge.answers.version_check = MANUAL_ONLY;
    await focusWindow(bridge);
    expect(screen.getByRole("dialog").textContent).toContain("Update required");

    bridge.answers.version_check = ALLOWED;
    await focusWindow(bridge);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("clicked 2")).toBeTruthy();
    expect(container.querySelector(".gate-app")).toBe(app);
    expect(app.hasAttribute("inert")).toBe(false);
  });

  test("the update that a later check finds shows its progress over the app", async () => {
    const bridge = mockBridge({ version_check: ALLOWED });
    bridge.hold("update_install");
    await show(<VersionGate><Counter /></VersionGate>);

    bridge.answers.version_check = UPDATE;
    await focusWindow(bridge);
    expect(screen.getByRole("dialog").classList.contains("gate-overlay")).toBe(true);
    expect(screen.getByRole("heading").textContent).toBe("Updating to 1.1.0");
    expect(screen.getByText("clicked 0")).toBeTruthy();
  });
});
