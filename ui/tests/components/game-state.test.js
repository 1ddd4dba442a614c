import { describe, expect, test } from "vitest";
import { ageRatingLabel, platformName, stateOf, statusLabel } from "../../src/gameState.js";

const game = (build = { version: "2.0" }) => ({ slug: "quest", name: "Quest", build });
const records = (parts) => ({ progress: {}, pending: {}, installed: {}, ...parts });
const installed = { quest: { version: "1.0", size_on_disk: 10 } };
const pendingPaused = { quest: { downloaded: 5, total: 10, paused: true } };
const pendingInterrupted = { quest: { downloaded: 5, total: 10, paused: false } };
const progress = (phase) => ({ quest: phase === null ? null : { slug: "quest", phase, downloaded: 1, total: 2 } });

describe("a game's state and its status line", () => {
  test.each([
    // A job of this interface wins over everything on disk.
    ["a job without events yet", game(), records({ progress: progress(null), pending: pendingPaused, installed }), "installing", "Starting…"],
    ["checking", game(), records({ progress: progress("checking"), installed }), "installing", "Checking files"],
    ["downloading", game(), records({ progress: progress("downloading") }), "installing", "Downloading"],
    ["paused in its job", game(), records({ progress: progress("paused") }), "installing", "Paused"],
    ["verifying", game(), records({ progress: progress("verifying") }), "installing", "Verifying"],
    ["waiting for the game", game(), records({ progress: progress("waiting_for_game") }), "installing", "Update ready"],
    ["installing", game(), records({ progress: progress("installing") }), "installing", "Installing"],
    // An unfinished download wins over the installed record.
    ["a paused download", game(), records({ pending: pendingPaused, installed }), "paused", "Paused"],
    ["an interrupted download", game(), records({ pending: pendingInterrupted }), "paused", "Download interrupted"],
    ["installed at another version", game(), records({ installed }), "update", "Update available"],
    ["installed at the build's version", game({ version: "1.0" }), records({ installed }), "ready", "Installed"],
    ["installed, no build any more", game(null), records({ installed }), "ready", "Installed"],
    ["not installed", game(), records({}), "not_installed", "Not installed"],
    ["no build for this computer", game(null), records({}), "unavailable", "Coming soon"],
  ])("%s", (_, theGame, theRecords, kind, label) => {
    const state = stateOf(theGame, theRecords);
    expect(state.kind).toBe(kind);
    expect(statusLabel(state)).toBe(label);
  });

  test("each state carries the record it was read from", () => {
    expect(stateOf(game(), records({ progress: progress("downloading") })).progress).toEqual(progress("downloading").quest);
    expect(stateOf(game(), records({ pending: pendingPaused })).pending).toBe(pendingPaused.quest);
    expect(stateOf(game(), records({ installed })).installed).toBe(installed.quest);
  });
});

describe("the words for records", () => {
  test.each([
    [null, "—"],
    [undefined, "—"],
    ["", "—"],
    ["all", "All ages"],
    ["12", "12+"],
    [18, "18+"],
  ])("age rating %s is %s", (rating, text) => {
    expect(ageRatingLabel(rating)).toBe(text);
  });

  test.each([
    ["macos", "macOS"],
    ["windows", "Windows"],
    ["linux", "Linux"],
    ["amiga", "amiga"],
  ])("platform %s is %s", (platform, text) => {
    expect(platformName(platform)).toBe(text);
  });
});
