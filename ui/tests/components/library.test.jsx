// The library of the signed-in layout on the mock bridge: when it refreshes, which games it
// starts by itself, what each action shows, and how the library page reads its state.
import { fireEvent, screen, within } from "@testing-library/react";
import { StrictMode } from "react";
import { describe, expect, test, vi } from "vitest";
import AppShell, { TOAST_MS } from "../../src/components/AppShell.jsx";
import { CONFIRM_SETTLE_MS } from "../../src/components/GamePage.jsx";
import { LIBRARY_REFRESH_INTERVAL_MS } from "../../src/useLibrary.js";
import { PROFILE, mockBridge, settle, show, step } from "./helpers.jsx";

const build = (version) => ({ version, download_url: "/files/x.zip", size: 1000, sha256: "", executable: "run" });
const QUEST = { slug: "quest", name: "Quest", build: build("2.0") };
const SPRINT = { slug: "sprint", name: "Sprint", build: build("1.0") };
const TOWER = { slug: "tower", name: "Tower", build: build("3.0") };
const RELIC = { slug: "relic", name: "Relic", build: null };
const record = (version) => ({ version, install_path: "/x", size_on_disk: 1, installed_at: "" });

function libraryAnswers(extra = {}) {
  return {
    games_list: [QUEST, SPRINT],
    games_installed: {},
    downloads_pending: {},
    game_install: (args) => record(args.slug === "quest" ? "2.0" : "1.0"),
    sign_out: null,
    ...extra,
  };
}

/** Shows the layout; `newSession()` hands it a fresh profile record, as an answered check does. */
async function showLayout() {
  const onSignedOut = vi.fn();
  const layout = (profile) => <AppShell profile={profile} onSignedOut={onSignedOut} />;
  const view = await show(layout(PROFILE));
  const newSession = () => step(() => view.rerender(<StrictMode>{layout({ ...PROFILE })}</StrictMode>));
  const signOut = () => step(() => view.unmount());
  return { onSignedOut, newSession, signOut };
}

// The toast's live region stays in the document; an empty one shows no toast.
const toast = () => screen.getByRole("status").textContent || null;
const installs = (bridge) => bridge.callsOf("game_install").map((call) => call.args.slug);
const statusOf = (name) => screen.getByText(name, { selector: ".game-card-title" }).nextSibling.textContent;

describe("refreshing", () => {
  test("at start, on every new session record and 900000 ms after the latest of those", async () => {
    const bridge = mockBridge(libraryAnswers());
    const { newSession } = await showLayout();
    const lists = () => bridge.callsOf("games_list").length;
    expect(lists()).toBe(1);
    expect(bridge.callsOf("games_installed")).toHaveLength(1);
    expect(bridge.callsOf("downloads_pending")).toHaveLength(1);

    await settle(LIBRARY_REFRESH_INTERVAL_MS / 2);
    await newSession();
    expect(lists()).toBe(2);
    // The timer counts again from the refresh of the new session.
    await settle(LIBRARY_REFRESH_INTERVAL_MS - 1);
    expect(lists()).toBe(2);
    await settle(1);
    expect(lists()).toBe(3);
    await settle(LIBRARY_REFRESH_INTERVAL_MS);
    expect(lists()).toBe(4);
  });

  test("the list waits for the installed records and the downloads, whose failures count as nothing", async () => {
    const bridge = mockBridge(libraryAnswers({ games_installed: { error: { code: "io", message: "x" } } }));
    bridge.hold("downloads_pending");
    await showLayout();
    expect(bridge.callsOf("games_list")).toHaveLength(0);
    expect(document.querySelector(".skeleton-hero")).not.toBeNull();
    await step(() => bridge.release("downloads_pending"));
    expect(bridge.callsOf("games_list")).toHaveLength(1);
    expect(statusOf("Quest")).toBe("Not installed");
  });

  test.each([
    ["games_unavailable", "Your library is on its way", "Pellaro games will appear here as soon as they're published for the launcher."],
    ["network", "We couldn't load your library", "Can't reach the service."],
  ])("a failed first list (%s) offers Try again, which shows the skeleton until it ends", async (code, heading, text) => {
    const bridge = mockBridge(libraryAnswers({ games_list: { error: { code, message: "Can't reach the service." } } }));
    await showLayout();
    expect(screen.getByRole("heading").textContent).toBe(heading);
    expect(screen.getByText(text)).toBeTruthy();

    bridge.answers.games_list = [QUEST];
    bridge.hold("games_list");
    await step(() => fireEvent.click(screen.getByRole("button", { name: "Try again" })));
    expect(document.querySelector(".skeleton-hero")).not.toBeNull();
    await step(() => bridge.release("games_list"));
    expect(statusOf("Quest")).toBe("Not installed");
  });

  test("a failed refresh after a list keeps the list; an empty list says so", async () => {
    const bridge = mockBridge(libraryAnswers());
    const { newSession } = await showLayout();
    bridge.answers.games_list = { error: { code: "network", message: "Can't reach the service." } };
    await newSession();
    expect(statusOf("Sprint")).toBe("Not installed");
    expect(screen.queryByText("Can't reach the service.")).toBeNull();

    bridge.answers.games_list = [];
    await newSession();
    expect(screen.getByRole("heading").textContent).toBe("No games yet");
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
  });

  test.each(["session_expired", "signed_out"])("a list refused with %s ends the session", async (code) => {
    const bridge = mockBridge(libraryAnswers({ games_list: { error: { code, message: "Sign in again." } } }));
    const { onSignedOut } = await showLayout();
    expect(bridge.callsOf("sign_out")).toHaveLength(1);
    expect(onSignedOut).toHaveBeenCalledTimes(1);
    expect(toast()).toBeNull();
  });
});

describe("answers that arrive after the layout went", () => {
  // Quest's update would start from a list, and a refused list would end the session: neither
  // may happen once the layout has gone, whichever answer was still awaited.
  const refused = { error: { code: "signed_out", message: "Sign in again." } };
  test.each([
    ["the records", "games_installed", undefined, 0],
    ["the list, which comes", "games_list", [QUEST], 1],
    ["the list, which is refused", "games_list", refused, 1],
  ])("a refresh still waiting for %s when the layout goes starts nothing and ends no session", async (_, held, answer, lists) => {
    const bridge = mockBridge(libraryAnswers({ games_installed: { quest: record("1.0") } }));
    bridge.hold(held);
    const { onSignedOut, signOut } = await showLayout();
    await signOut();
    // A refresh that went on past the records would meet this refusal.
    bridge.answers.games_list = refused;
    await step(() => bridge.release(held, answer));
    expect(bridge.callsOf("games_list")).toHaveLength(lists);
    expect(installs(bridge)).toEqual([]);
    expect(bridge.callsOf("sign_out")).toHaveLength(0);
    expect(onSignedOut).not.toHaveBeenCalled();
  });

  test("an install that fails with an ended session after the layout went leaves the next session alone", async () => {
    const bridge = mockBridge(libraryAnswers({ games_installed: { quest: record("1.0") } }));
    bridge.hold("game_install");
    const { onSignedOut, signOut } = await showLayout();
    expect(installs(bridge)).toEqual(["quest"]);
    await signOut();
    await step(() => bridge.release("game_install", { error: { code: "signed_out", message: "Sign in again." } }));
    expect(bridge.callsOf("sign_out")).toHaveLength(0);
    expect(onSignedOut).not.toHaveBeenCalled();
    expect(bridge.callsOf("downloads_pending")).toHaveLength(1);
  });
});

describe("the games a refresh starts by itself", () => {
  test("an update starts once with its toast; later refreshes while it runs leave it alone", async () => {
    const bridge = mockBridge(libraryAnswers({ games_installed: { quest: record("1.0") } }));
    bridge.hold("game_install");
    const { newSession } = await showLayout();
    expect(installs(bridge)).toEqual(["quest"]);
    expect(toast()).toBe("Updating Quest to 2.0…");
    expect(statusOf("Quest")).toBe("Starting…");

    await newSession();
    await newSession();
    expect(installs(bridge)).toEqual(["quest"]);

    await step(() => bridge.release("game_install"));
    expect(toast()).toBe("Quest is ready to play.");
    expect(statusOf("Quest")).toBe("Installed");
  });

  test("an update that ends while a refresh waits for the list is not started again", async () => {
    const bridge = mockBridge(libraryAnswers({ games_installed: { quest: record("1.0") } }));
    bridge.hold("game_install");
    const { newSession } = await showLayout();
    expect(installs(bridge)).toEqual(["quest"]);

    // A refresh reads the records while the update runs; its list comes only after the update.
    bridge.hold("games_list");
    await newSession();
    bridge.answers.games_installed = { quest: record("2.0") };
    await step(() => bridge.release("game_install"));
    await step(() => bridge.release("games_list"));
    expect(installs(bridge)).toEqual(["quest"]);
    expect(statusOf("Quest")).toBe("Installed");
    expect(toast()).toBe("Quest is ready to play.");
  });

  test.each([
    ["a paused download, even of an outdated game", { quest: record("1.0") }, { quest: { downloaded: 1, total: 2, paused: true } }, [], null],
    ["an interrupted download, without a toast", {}, { quest: { downloaded: 1, total: 2, paused: false } }, ["quest"], null],
    ["an installed game at the build's version", { sprint: record("1.0") }, {}, [], null],
    ["a game that is not installed", {}, {}, [], null],
  ])("%s", async (_, installed, pending, started, shown) => {
    const bridge = mockBridge(libraryAnswers({ games_installed: installed, downloads_pending: pending }));
    bridge.hold("game_install");
    await showLayout();
    expect(installs(bridge)).toEqual(started);
    expect(toast()).toBe(shown);
  });

  test("an installed game without a build is ready and never updated", async () => {
    const bridge = mockBridge(libraryAnswers({ games_list: [RELIC], games_installed: { relic: record("0.1") } }));
    await showLayout();
    expect(installs(bridge)).toEqual([]);
    expect(statusOf("Relic")).toBe("Installed");
  });

  test("several updates toast in turn, and the last stays for 4200 ms", async () => {
    const bridge = mockBridge(libraryAnswers({
      games_list: [QUEST, SPRINT, TOWER],
      games_installed: { quest: record("1.0"), tower: record("2.0") },
    }));
    bridge.hold("game_install");
    await showLayout();
    expect(installs(bridge)).toEqual(["quest", "tower"]);
    expect(toast()).toBe("Updating Tower to 3.0…");
    await settle(TOAST_MS - 1);
    expect(toast()).toBe("Updating Tower to 3.0…");
    await settle(1);
    expect(toast()).toBeNull();
  });

  test("the toast's live region stands before the first toast and keeps its node as texts come and go", async () => {
    const bridge = mockBridge(libraryAnswers({ games_installed: { quest: record("1.0") } }));
    bridge.hold("games_list");
    await showLayout();
    const region = screen.getByRole("status");
    expect(region.textContent).toBe("");

    bridge.hold("game_install");
    await step(() => bridge.release("games_list"));
    expect(screen.getByRole("status")).toBe(region);
    expect(region.textContent).toBe("Updating Quest to 2.0…");
    await settle(TOAST_MS);
    expect(screen.getByRole("status")).toBe(region);
    expect(region.textContent).toBe("");
  });

  test("a click on the toast hides it at once", async () => {
    mockBridge(libraryAnswers({ games_installed: { quest: record("1.0") } })).hold("game_install");
    await showLayout();
    await step(() => fireEvent.click(screen.getByRole("status")));
    expect(toast()).toBeNull();
  });

  test.each([
    ["an update from its button", "Update to 2.0", "game_install"],
    ["a verification", "Verify files", "game_verify"],
  ])("a refresh during %s sends no second install", async (_, button, command) => {
    const bridge = mockBridge(libraryAnswers({ games_installed: { quest: record("1.0") }, game_verify: { checked: 3, repaired: 0 } }));
    bridge.hold("game_install");
    bridge.hold("game_verify");
    const { newSession } = await showLayout();
    // The first refresh's own update is let through, failing, so that the game waits for a button.
    await step(() => bridge.release("game_install", { error: { code: "network", message: "Offline." } }));
    fireEvent.click(screen.getByText("Quest", { selector: ".game-card-title" }));
    await settle();
    await step(() => fireEvent.click(screen.getByRole("button", { name: button })));
    const before = installs(bridge).length;
    expect(bridge.callsOf(command).length).toBeGreaterThan(0);

    await newSession();
    expect(installs(bridge)).toHaveLength(before);
    expect(toast()).not.toMatch(/^Updating/);
  });
});

describe("actions and what they show", () => {
  async function onGamePage(answers, name = "Quest") {
    const bridge = mockBridge(libraryAnswers(answers));
    const shown = await showLayout();
    await step(() => fireEvent.click(screen.getByText(name, { selector: ".game-card-title" })));
    return { bridge, ...shown };
  }

  test.each([
    ["nothing to repair, one file", { checked: 1, repaired: 0 }, "All 1 files of Quest are OK."],
    ["files repaired", { checked: 40, repaired: 3 }, "Quest: 3 of 40 files were repaired."],
  ])("a verification with %s toasts and rereads the installed records", async (_, result, text) => {
    const { bridge } = await onGamePage({ games_installed: { quest: record("2.0") }, game_verify: result });
    const reads = bridge.callsOf("games_installed").length;
    await step(() => fireEvent.click(screen.getByRole("button", { name: "Verify files" })));
    expect(toast()).toBe(text);
    expect(bridge.callsOf("games_installed")).toHaveLength(reads + 1);
    expect(screen.getByRole("button", { name: "Play" })).toBeTruthy();
  });

  test.each([
    ["session_expired", "ends the session", 1, null],
    ["signed_out", "ends the session", 1, null],
    ["cancelled", "shows nothing", 0, null],
    ["already_running", "toasts the message", 0, "Quest is already running."],
  ])("a launch refused with %s %s", async (code, _, signOuts, shown) => {
    const { bridge, onSignedOut } = await onGamePage({
      games_installed: { quest: record("2.0") },
      game_launch: { error: { code, message: "Quest is already running." } },
    });
    await step(() => fireEvent.click(screen.getByRole("button", { name: "Play" })));
    expect(bridge.callsOf("sign_out")).toHaveLength(signOuts);
    expect(onSignedOut).toHaveBeenCalledTimes(signOuts);
    expect(toast()).toBe(shown);
  });

  test("a failed install toasts its message and shows the download it left behind", async () => {
    const { bridge } = await onGamePage({ game_install: { error: { code: "network", message: "Offline." } } });
    bridge.answers.downloads_pending = { quest: { downloaded: 400, total: 1000, paused: false } };
    await step(() => fireEvent.click(screen.getByRole("button", { name: /^Install/ })));
    expect(toast()).toBe("Offline.");
    expect(document.querySelector(".game-hero .eyebrow").textContent).toBe("Download interrupted");

    // Resuming without a running job starts a new install, which continues the download.
    bridge.answers.game_install = record("2.0");
    await step(() => fireEvent.click(screen.getByRole("button", { name: "Resume download" })));
    expect(installs(bridge)).toEqual(["quest", "quest"]);
    expect(bridge.callsOf("game_resume")).toHaveLength(0);
    expect(toast()).toBe("Quest is ready to play.");
  });

  test("cancelling a paused download forgets it, whatever the native side answers", async () => {
    const { bridge } = await onGamePage({
      downloads_pending: { quest: { downloaded: 400, total: 1000, paused: true } },
      game_cancel: { error: { code: "io", message: "x" } },
    });
    await step(() => fireEvent.click(screen.getByRole("button", { name: "Cancel download" })));
    expect(bridge.callsOf("game_cancel")).toHaveLength(1);
    expect(screen.getByRole("button", { name: /^Install/ })).toBeTruthy();
    expect(toast()).toBeNull();
  });

  test("a failed uninstall toasts and closes its confirmation", async () => {
    await onGamePage({
      games_installed: { quest: record("2.0") },
      game_uninstall: { error: { code: "io", message: "Cannot remove the folder." } },
    });
    await step(() => fireEvent.click(screen.getByRole("button", { name: "Uninstall" })));
    await settle(CONFIRM_SETTLE_MS);
    await step(() => fireEvent.click(screen.getByText("Uninstall Quest?").parentElement.querySelector(".danger")));
    expect(toast()).toBe("Cannot remove the folder.");
    expect(screen.queryByText("Uninstall Quest?")).toBeNull();
    expect(screen.getByRole("button", { name: "Play" })).toBeTruthy();
  });

  const confirmation = () => screen.queryByText("Uninstall Quest?")?.parentElement ?? null;
  const openConfirmation = () => step(() => fireEvent.click(screen.getByRole("button", { name: "Uninstall" })));

  test("the uninstall confirmation takes the keyboard focus on Keep", async () => {
    await onGamePage({ games_installed: { quest: record("2.0") } });
    await openConfirmation();
    expect(document.activeElement).toBe(within(confirmation()).getByRole("button", { name: "Keep" }));
  });

  // Before the box has stood still, a press on its Uninstall does not take the keyboard, and a
  // refused pointer click brings it back to Keep even from Uninstall; a refused click of the
  // keyboard (it has no click count) leaves it where the user moved it. Once the box has stood
  // still, both count.
  test("a refused press or pointer click leaves the keyboard on Keep, a refused key press where it was", async () => {
    const { bridge } = await onGamePage({ games_installed: { quest: record("2.0") }, game_uninstall: null });
    await openConfirmation();
    const uninstall = within(confirmation()).getByRole("button", { name: "Uninstall" });
    const focused = () => document.activeElement.textContent;
    const refused = { pressTakesFocus: fireEvent.mouseDown(uninstall) };
    uninstall.focus();
    await step(() => fireEvent.click(uninstall, { detail: 0 }));
    refused.afterKey = focused();
    await step(() => fireEvent.click(uninstall, { detail: 1 }));
    refused.afterPointer = focused();
    refused.uninstalls = bridge.callsOf("game_uninstall").length;
    expect(refused).toEqual({ pressTakesFocus: false, afterKey: "Uninstall", afterPointer: "Keep", uninstalls: 0 });

    await settle(CONFIRM_SETTLE_MS);
    expect(fireEvent.mouseDown(uninstall)).toBe(true);
    await step(() => fireEvent.click(uninstall, { detail: 1 }));
    expect(bridge.callsOf("game_uninstall")).toHaveLength(1);
  });

  test.each([
    ["Verify files", "game_verify", async () => screen.getByRole("button", { name: "Verify files" })],
    ["the confirmed Uninstall", "game_uninstall", async () => {
      await openConfirmation();
      await settle(CONFIRM_SETTLE_MS);
      return within(confirmation()).getByRole("button", { name: "Uninstall" });
    }],
  ])("%s sends its command once however often it is clicked while that runs", async (_, command, findButton) => {
    const { bridge } = await onGamePage({
      games_installed: { quest: record("2.0") },
      game_verify: { checked: 3, repaired: 0 },
      game_uninstall: null,
    });
    bridge.hold(command);
    const button = await findButton();
    await step(() => fireEvent.click(button));
    await step(() => fireEvent.click(button));
    expect(bridge.callsOf(command)).toHaveLength(1);
    await step(() => bridge.release(command));
    expect(bridge.waiting(command)).toBe(0);
  });

  test("progress events move only the games with a job of this library", async () => {
    const { bridge } = await onGamePage({});
    bridge.hold("game_install");
    const event = (slug) => ({ slug, phase: "downloading", downloaded: 250, total: 1000, bytes_per_second: 0 });
    await step(() => bridge.emit("game-progress", event("sprint")));
    expect(screen.getByRole("button", { name: /^Install/ })).toBeTruthy();

    await step(() => fireEvent.click(screen.getByRole("button", { name: /^Install/ })));
    await step(() => bridge.emit("game-progress", event("quest")));
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("25");

    // A late event after the job ended does not bring its entry back.
    await step(() => bridge.release("game_install"));
    await step(() => bridge.emit("game-progress", event("quest")));
    expect(screen.queryByRole("progressbar")).toBeNull();
  });
});
