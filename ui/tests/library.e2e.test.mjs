// The signed-in pages in headless chromium on the mock bridge, under the page's policy: a game
// installed through every phase of its job, paused, resumed and cancelled, verified and
// uninstalled, and the pages at the window's two sizes. Screenshots of each page at both sizes go
// to PELLARO_UI_SCREENSHOTS (a folder under the system's temporary folder when unset), so that a
// person can look at them.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { bridgeCalls, startPageServer } from "./support/page-server.mjs";

let server;

before(async () => {
  server = await startPageServer();
});

after(async () => {
  await server?.close();
});

const SCREENSHOTS = process.env.PELLARO_UI_SCREENSHOTS || join(tmpdir(), "pellaro-ui-screenshots");

const PROFILE = { account_id: 42, username: "ada", email: "ada@example.com", profile_picture_url: null, preferred_language: null };
const MB = 1024 * 1024;

// Art as the service may hand it over: an address the policy lets the page load.
const art = (from, to) =>
  "data:image/svg+xml," +
  encodeURIComponent(
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 3 4"><defs><linearGradient id="g" x2="1" y2="1">` +
      `<stop offset="0" stop-color="${from}"/><stop offset="1" stop-color="${to}"/></linearGradient></defs>` +
      `<rect width="3" height="4" fill="url(#g)"/></svg>`,
  );

const QUEST = {
  slug: "sample-quest",
  name: "Sample Quest",
  tagline: "A folder of assets to download.",
  description: "Walk through sixteen regions.\nEach is a file of its own.",
  cover_url: art("#3a6186", "#89253e"),
  hero_url: art("#283c86", "#45a247"),
  page_url: "/games/sample-quest",
  age_rating: "12",
  platforms: ["macos", "windows"],
  build: { version: "1.0.0", download_url: "/files/q.zip", size: 26 * MB, sha256: "", executable: "start.sh" },
};
const SPRINT = {
  slug: "sample-sprint",
  name: "Sample Sprint",
  tagline: "A short run from start to finish.",
  description: null,
  cover_url: null,
  hero_url: null,
  page_url: null,
  age_rating: "all",
  platforms: ["macos"],
  build: { version: "1.0.0", download_url: "/files/s.zip", size: 400 * 1024, sha256: "", executable: "sample-sprint" },
};
const LATER = { ...SPRINT, slug: "sample-later", name: "Sample Later", tagline: null, build: null, platforms: [] };

const installedRecord = (version) => ({ version, install_path: "/games/x", size_on_disk: 25 * MB, installed_at: "" });

function signedIn(extra = {}) {
  return {
    version_check: { status: "allowed" },
    session_get: PROFILE,
    session_validate: PROFILE,
    app_info: { platform: "macos", version: "1.0.9", website: "https://pellaro.com" },
    games_list: [QUEST, SPRINT, LATER],
    games_installed: {},
    downloads_pending: {},
    ...extra,
  };
}

// The page runs on Playwright's clock, stopped once the page is up, so that no toast times out and
// no refresh timer fires while a test looks at the page, however slowly the machine runs.
const CLOCK_START = Date.parse("2026-03-01T09:00:00Z");

async function openSignedIn(options) {
  const opened = await server.openPage(options);
  await opened.page.setViewportSize({ width: 1280, height: 800 });
  await opened.page.clock.install({ time: CLOCK_START });
  await opened.page.clock.pauseAt(CLOCK_START + 1000);
  await opened.page.goto(`${server.origin}/`);
  await opened.page.locator(".game-card").first().waitFor();
  return opened;
}

// How long the confirmation's Uninstall takes no click after the box appears or moves, as the
// page has it.
const CONFIRM_SETTLE_MS = 500;

const emit = (page, payload) => page.evaluate((p) => window.pellaro.emit("game-progress", p), payload);
const release = (page, cmd, answer) => page.evaluate(([c, a]) => window.pellaro.release(c, a), [cmd, answer]);
const waitForCalls = (page, cmd, count) =>
  page.waitForFunction(([c, n]) => window.pellaro.callsOf(c).length === n, [cmd, count]);

async function panelFacts(page) {
  return page.locator(".game-hero .install-panel").evaluate((panel) => ({
    labels: [...panel.querySelectorAll(".progress-labels span")].map((span) => span.textContent),
    share: panel.querySelector("[role=progressbar]").getAttribute("aria-valuenow"),
    sliding: panel.querySelector(".progress-fill").classList.contains("indeterminate"),
    muted: panel.querySelector(".progress-fill").classList.contains("muted"),
    buttons: [...panel.querySelectorAll("button")].map((button) => button.title),
  }));
}

// Where the hero's title block stands in the hero: it must stay put whether the hero shows a
// button or a progress panel, in every phase.
const heroTitleTop = (page) =>
  page.locator(".game-hero").evaluate((hero) =>
    hero.querySelector(".hero-title").getBoundingClientRect().top - hero.getBoundingClientRect().top);

test("an install through every phase, paused and resumed, then a cancelled one without a toast", async () => {
  const { page, problems } = await openSignedIn({ answers: signedIn({ game_pause: null, game_resume: null, game_cancel: null }), hold: ["game_install"] });
  await page.locator(".game-card", { hasText: "Sample Quest" }).click();
  const titleTop = await heroTitleTop(page);
  await page.getByRole("button", { name: "Install 26.0 MB" }).click();
  await waitForCalls(page, "game_install", 1);
  assert.equal(await heroTitleTop(page), titleTop, "connecting");
  assert.deepEqual(await bridgeCalls(page, "game_install"), [{ cmd: "game_install", args: { slug: "sample-quest" } }]);
  assert.equal(await page.locator(".nav-item .badge").textContent(), "1");
  assert.deepEqual(await panelFacts(page), {
    labels: ["Connecting…", "0 B"], share: null, sliding: true, muted: false, buttons: ["Cancel download"],
  });

  const phases = [
    [{ phase: "checking", downloaded: 0, total: 0, bytes_per_second: 0 },
      { labels: ["Checking files", "Comparing with the latest version"], share: null, sliding: true, muted: false, buttons: ["Cancel download"] }],
    [{ phase: "checking", downloaded: 3 * MB, total: 12 * MB, bytes_per_second: 0 },
      { labels: ["Checking files", "3.0 MB of 12.0 MB read"], share: "25", sliding: false, muted: false, buttons: ["Cancel download"] }],
    [{ phase: "downloading", downloaded: 13 * MB, total: 26 * MB, bytes_per_second: 512 * 1024 },
      { labels: ["Downloading", "13.0 MB of 26.0 MB · 512.0 KB/s"], share: "50", sliding: false, muted: false, buttons: ["Pause download", "Cancel download"] }],
  ];
  for (const [event, expected] of phases) {
    await emit(page, { slug: "sample-quest", ...event });
    await page.locator(".game-hero .progress-labels span").first().filter({ hasText: expected.labels[0] }).waitFor();
    assert.deepEqual(await panelFacts(page), expected, event.phase);
    assert.equal(await heroTitleTop(page), titleTop, event.phase);
  }
  assert.equal(await page.locator(".game-hero .eyebrow").textContent(), "Downloading");

  await page.getByRole("button", { name: "Pause download" }).click();
  await waitForCalls(page, "game_pause", 1);
  await emit(page, { slug: "sample-quest", phase: "paused", downloaded: 13 * MB, total: 26 * MB, bytes_per_second: 0 });
  await page.getByRole("button", { name: "Resume download" }).waitFor();
  assert.deepEqual(await panelFacts(page), {
    labels: ["Paused", "13.0 MB of 26.0 MB"], share: "50", sliding: false, muted: true, buttons: ["Resume download", "Cancel download"],
  });
  // The job still runs, paused: resuming wakes it instead of starting another install.
  await page.getByRole("button", { name: "Resume download" }).click();
  await waitForCalls(page, "game_resume", 1);
  assert.deepEqual(await bridgeCalls(page, "game_resume"), [{ cmd: "game_resume", args: { slug: "sample-quest" } }]);
  assert.equal((await bridgeCalls(page, "game_install")).length, 1);

  await emit(page, { slug: "sample-quest", phase: "waiting_for_game", downloaded: 26 * MB, total: 26 * MB, bytes_per_second: 0 });
  await page.getByText("Close Sample Quest to install it").waitFor();
  assert.deepEqual(await panelFacts(page), {
    labels: ["Update ready", "Close Sample Quest to install it"], share: "100", sliding: false, muted: false, buttons: ["Cancel download"],
  });
  await emit(page, { slug: "sample-quest", phase: "installing", downloaded: 26 * MB, total: 26 * MB, bytes_per_second: 0 });
  await page.getByText("Almost done").waitFor();
  assert.deepEqual(await panelFacts(page), {
    labels: ["Installing", "Almost done"], share: null, sliding: true, muted: false, buttons: [],
  });
  assert.equal(await heroTitleTop(page), titleTop, "installing");

  await release(page, "game_install", installedRecord("1.0.0"));
  await page.getByRole("status").filter({ hasText: "Sample Quest is ready to play." }).waitFor();
  await page.getByRole("button", { name: "Play" }).waitFor();
  assert.equal(await heroTitleTop(page), titleTop, "installed");
  assert.equal(await page.locator(".nav-item .badge").count(), 0);
  await page.getByRole("status").click();
  await page.locator(".toast").waitFor({ state: "detached" });

  // Cancelling: the native side ends the install with "cancelled", which shows nothing.
  await page.getByRole("button", { name: "Library", exact: true }).first().click();
  await page.locator(".game-card", { hasText: "Sample Sprint" }).click();
  await page.getByRole("button", { name: "Install 400.0 KB" }).click();
  await emit(page, { slug: "sample-sprint", phase: "downloading", downloaded: 100 * 1024, total: 400 * 1024, bytes_per_second: 0 });
  await page.getByRole("button", { name: "Cancel download" }).click();
  await waitForCalls(page, "game_cancel", 1);
  assert.deepEqual(await bridgeCalls(page, "game_cancel"), [{ cmd: "game_cancel", args: { slug: "sample-sprint" } }]);
  await release(page, "game_install", { error: { code: "cancelled", message: "The download was cancelled." } });
  await page.getByRole("button", { name: "Install 400.0 KB" }).waitFor();
  assert.equal(await page.getByRole("status").textContent(), "");
  assert.deepEqual(problems, []);
  await page.close();
});

test("verifying and uninstalling an installed game, the uninstall confirmed", async () => {
  const { page, problems } = await openSignedIn({
    answers: signedIn({
      games_installed: { "sample-quest": installedRecord("1.0.0") },
      game_verify: { checked: 1, repaired: 0 },
      game_uninstall: null,
    }),
    hold: ["game_verify"],
  });
  await page.locator(".game-card", { hasText: "Sample Quest" }).click();
  const titleTop = await heroTitleTop(page);
  await page.getByRole("button", { name: "Verify files" }).click();
  await waitForCalls(page, "game_verify", 1);
  // While the check runs the game is busy: no file actions, and the badge counts it.
  await page.locator(".game-hero .install-panel").waitFor();
  assert.equal(await heroTitleTop(page), titleTop, "while the check runs");
  assert.equal(await page.getByRole("button", { name: "Uninstall" }).count(), 0);
  assert.equal(await page.locator(".nav-item .badge").textContent(), "1");
  await release(page, "game_verify");
  await page.getByRole("status").filter({ hasText: "All 1 files of Sample Quest are OK." }).waitFor();
  await page.getByRole("button", { name: "Play" }).waitFor();

  await page.getByRole("button", { name: "Uninstall" }).click();
  await page.getByText("Uninstall Sample Quest?").waitFor();
  await page.getByRole("button", { name: "Keep" }).click();
  await page.getByText("Uninstall Sample Quest?").waitFor({ state: "detached" });
  assert.equal((await bridgeCalls(page, "game_uninstall")).length, 0);

  await page.getByRole("button", { name: "Uninstall" }).click();
  await page.clock.runFor(CONFIRM_SETTLE_MS);
  await page.locator(".uninstall-confirm").getByRole("button", { name: "Uninstall" }).click();
  await uninstalled(page);
  await page.getByRole("button", { name: "Install 26.0 MB" }).waitFor();
  assert.deepEqual(await bridgeCalls(page, "game_uninstall"), [{ cmd: "game_uninstall", args: { slug: "sample-quest" } }]);
  assert.deepEqual(problems, []);
  await page.close();
});

// The game page scrolled to its end, at the window's two sizes: a verification keeps the reader
// where they were, and the uninstall confirmation opens whole inside the window with the keyboard
// on "Keep", its buttons clear of the verification's toast, which still shows. Screenshots of the
// open confirmation go with the other pages'.
test("the game page keeps its scroll position through a check and shows the uninstall confirmation whole", async () => {
  mkdirSync(SCREENSHOTS, { recursive: true });
  for (const { width, height } of [{ width: 1280, height: 800 }, { width: 980, height: 640 }]) {
    const { page, problems } = await openSignedIn({
      answers: signedIn({ games_installed: { "sample-quest": installedRecord("1.0.0") }, game_verify: { checked: 16, repaired: 0 } }),
      hold: ["game_verify"],
    });
    await page.setViewportSize({ width, height });
    await page.locator(".game-card", { hasText: "Sample Quest" }).click();
    await page.getByRole("button", { name: "Play" }).waitFor();
    const content = page.locator(".content");
    const scrolled = () => content.evaluate((element) => element.scrollTop);
    const toEnd = () => content.evaluate((element) => {
      element.scrollTop = element.scrollHeight;
      return element.scrollTop;
    });

    const end = await toEnd();
    assert.ok(end > 0, `${width}: the game page is taller than the window`);
    await page.getByRole("button", { name: "Verify files" }).click();
    await waitForCalls(page, "game_verify", 1);
    await page.locator(".game-hero .install-panel").waitFor();
    assert.equal(await scrolled(), end, `${width}: while the check runs`);
    await release(page, "game_verify");
    await page.getByRole("button", { name: "Play" }).waitFor();
    assert.equal(await scrolled(), end, `${width}: after the check`);
    await page.locator(".toast").waitFor();

    await toEnd();
    // At 980 × 640 the toast lies over the middle of Uninstall: the click goes to its free end, as a
    // person's would (a click on the toast hides it).
    await page.getByRole("button", { name: "Uninstall" }).click({ position: { x: 24, y: 19 } });
    const confirmation = page.locator(".uninstall-confirm");
    await confirmation.waitFor();
    const placed = await confirmation.evaluate((box) => {
      const { top, bottom } = box.getBoundingClientRect();
      const toast = document.querySelector(".toast").getBoundingClientRect();
      const covered = (button) => {
        const rect = button.getBoundingClientRect();
        return rect.left < toast.right && toast.left < rect.right && rect.top < toast.bottom && toast.top < rect.bottom;
      };
      return {
        inside: top >= 0 && bottom <= window.innerHeight,
        focused: document.activeElement.textContent,
        coveredByToast: [...box.querySelectorAll("button")].filter(covered).map((button) => button.textContent),
      };
    });
    assert.deepEqual(placed, { inside: true, focused: "Keep", coveredByToast: [] }, `${width}`);
    await page.screenshot({ path: join(SCREENSHOTS, `game-uninstall-${width}x${height}.png`), animations: "disabled" });
    assert.deepEqual(problems, []);
    await page.close();
  }
});

// The installed Sample Quest's page at a window size, with the uninstall answered at once.
async function openInstalledQuest({ width, height }) {
  const opened = await openSignedIn({
    answers: signedIn({ games_installed: { "sample-quest": installedRecord("1.0.0") }, game_uninstall: null }),
  });
  await opened.page.setViewportSize({ width, height });
  await opened.page.locator(".game-card", { hasText: "Sample Quest" }).click();
  await opened.page.getByRole("button", { name: "Play" }).waitFor();
  return opened;
}

const WINDOW_SIZES = [{ width: 1280, height: 800 }, { width: 980, height: 640 }];
const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const near = (a, b) => Math.abs(a - b) < 1;
const opener = (page) => page.locator(".file-actions > button", { hasText: "Uninstall" });
const confirmButton = (page) => page.locator(".uninstall-confirm .button.danger");
const uninstalls = async (page) => (await bridgeCalls(page, "game_uninstall")).length;
// Resolves once the page has said that the game was uninstalled.
const uninstalled = (page) => page.getByRole("status").filter({ hasText: "Sample Quest was uninstalled." }).waitFor();
const rectOf = (locator) => locator.evaluate((element) => element.getBoundingClientRect().toJSON());

// Scrolls the content column to `top` (as far as it goes) and resolves once the page has had the
// scroll event, with where the column stands.
const scrollColumnTo = (page, top) =>
  page.locator(".content").evaluate((column, wanted) => new Promise((resolve) => {
    const before = column.scrollTop;
    column.scrollTop = wanted;
    if (column.scrollTop === before) resolve(before);
    else column.addEventListener("scroll", () => resolve(column.scrollTop), { once: true });
  }), top);

// Scrolls so that the Uninstall button's top stands `top` pixels below the window's top.
async function placeOpener(page, top) {
  const scrollTop = await page.locator(".content").evaluate((column) => column.scrollTop);
  const rect = await rectOf(opener(page));
  return scrollColumnTo(page, scrollTop + rect.top - top);
}

// Every control on the screen, with its place.
const controlsOnScreen = (page) => page.evaluate(() =>
  [...document.querySelectorAll("button, a[href], input")]
    .map((control) => ({ name: control.textContent.trim() || control.title, ...control.getBoundingClientRect().toJSON() }))
    .filter((rect) => rect.width > 0 && rect.bottom > 0 && rect.top < window.innerHeight));

// The confirmation opened by a click on the visible part of its button, at each size, with the
// page at its end, with the button at the window's lower edge, and with the button cut off by that
// edge: the column scrolls no further than the box needs to show whole, and never so far that the
// box's buttons come where another control was; so where the box cannot show whole without that,
// its buttons rise just to the foot of "Verify files". The keyboard waits on Keep.
test("the uninstall confirmation opens without putting its buttons where another control was", async () => {
  mkdirSync(SCREENSHOTS, { recursive: true });
  for (const { width, height } of WINDOW_SIZES) {
    const { page, problems } = await openInstalledQuest({ width, height });
    const cases = [
      { place: "end", scroll: () => scrollColumnTo(page, 1e6), whole: true },
      { place: "edge", scroll: () => placeOpener(page, height - 38), whole: false },
      { place: "cut", scroll: () => placeOpener(page, height - 18), whole: false },
    ];
    for (const { place, scroll, whole } of cases) {
      const where = `${width}, opener at the ${place}`;
      const scrolledBefore = await scroll();
      const controls = await controlsOnScreen(page);
      const openerBefore = await rectOf(opener(page));
      await page.mouse.click(openerBefore.left + openerBefore.width / 2, (openerBefore.top + Math.min(openerBefore.bottom, height)) / 2);
      await page.locator(".uninstall-confirm").waitFor();
      const after = await page.evaluate(() => {
        const column = document.querySelector(".content");
        const rect = (selector) => document.querySelector(selector).getBoundingClientRect().toJSON();
        return {
          scrollTop: column.scrollTop,
          visibleTop: column.getBoundingClientRect().top + parseFloat(getComputedStyle(column).getPropertyValue("--titlebar")),
          box: rect(".uninstall-confirm"),
          buttons: [...document.querySelectorAll(".uninstall-confirm button")].map((button) => button.getBoundingClientRect().toJSON()),
          focused: document.activeElement.textContent,
        };
      });
      const moved = after.scrollTop - scrolledBefore;
      const needed = Math.max(0, openerBefore.top + after.box.height - height);
      const taken = controls
        .filter((control) => !(control.name === "Uninstall" && near(control.top, openerBefore.top)))
        .filter((control) => after.buttons.some((button) => overlap(button, control)))
        .map((control) => control.name);
      assert.deepEqual(taken, [], `${where}: the box's buttons where another control was`);
      assert.equal(after.focused, "Keep", where);
      assert.ok(moved <= needed + 0.5, `${where}: moved ${moved}, needed ${needed}`);
      if (whole) {
        assert.ok(near(moved, needed), `${where}: moved ${moved}, needed ${needed}`);
        assert.ok(after.box.top >= after.visibleTop && after.box.bottom <= height + 0.5, `${where}: ${JSON.stringify(after.box)}`);
      } else {
        assert.ok(moved > 0, `${where}: the page did not move`);
        const verify = controls.find((control) => control.name === "Verify files");
        assert.ok(near(after.buttons[0].top, verify.bottom), `${where}: ${after.buttons[0].top} against ${verify.bottom}`);
      }
      await page.screenshot({ path: join(SCREENSHOTS, `game-uninstall-${place}-${width}x${height}.png`), animations: "disabled" });
      await page.getByRole("button", { name: "Keep" }).click();
      await page.locator(".uninstall-confirm").waitFor({ state: "detached" });
    }
    assert.equal(await uninstalls(page), 0);
    assert.deepEqual(problems, []);
    await page.close();
  }
});

// The confirmation's Uninstall takes no click, by pointer or keyboard, for half a second after the
// box appears or moves on the screen: a double click on the Uninstall button that the box replaces
// (the second click landing on the box's Uninstall), a second click a quarter of a second later,
// and a click or Enter right after a wheel notch, a new window width or a taller panel above the
// box do nothing; a click once it has stood still uninstalls the game, the press that shrinks the
// button being no move.
test("the confirmed Uninstall takes no click until its box has stood still for half a second", async () => {
  for (const { width, height } of WINDOW_SIZES) {
    const { page, problems } = await openInstalledQuest({ width, height });
    await placeOpener(page, height - 18);
    const openerRect = await rectOf(opener(page));
    const spot = { x: openerRect.left + openerRect.width / 2 - 40, y: height - 6 };
    await page.mouse.dblclick(spot.x, spot.y);
    await page.locator(".uninstall-confirm").waitFor();
    const atSpot = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y).closest("button")?.className, spot);
    assert.equal(atSpot, "button danger", `${width}: the second click landed on the box's Uninstall`);
    await page.clock.runFor(250);
    await page.mouse.click(spot.x, spot.y);
    assert.equal(await uninstalls(page), 0, `${width}: double click and a second click`);
    await page.clock.runFor(CONFIRM_SETTLE_MS);

    const moves = [
      ["a wheel notch", async () => {
        await page.mouse.move(spot.x, height / 2);
        await page.mouse.wheel(0, 100);
      }],
      ["a wider window", () => page.setViewportSize({ width: width + 40, height })],
      ["a taller panel above", () => page.locator(".game-side .panel").evaluate((panel) => {
        panel.style.paddingTop = "60px";
      })],
    ];
    for (const [move, make] of moves) {
      const before = await rectOf(confirmButton(page));
      await make();
      await page.waitForFunction((was) => {
        const now = document.querySelector(".uninstall-confirm .button.danger").getBoundingClientRect();
        return now.top !== was.top || now.left !== was.left;
      }, before);
      const now = await rectOf(confirmButton(page));
      await page.mouse.click(now.left + now.width / 2, now.top + now.height / 2);
      await confirmButton(page).focus();
      await page.keyboard.press("Enter");
      assert.equal(await uninstalls(page), 0, `${width}: right after ${move}`);
      await page.clock.runFor(CONFIRM_SETTLE_MS);
    }

    // Pressed, the button shrinks a little (a transform that the browser may still be running when
    // the click arrives): that is no move.
    await confirmButton(page).evaluate((button) => {
      button.style.transform = "scale(0.98)";
    });
    const pressed = await rectOf(confirmButton(page));
    await page.mouse.click(pressed.left + pressed.width / 2, pressed.top + pressed.height / 2);
    await uninstalled(page);
    assert.equal(await uninstalls(page), 1);
    assert.deepEqual(problems, []);
    await page.close();
  }
});

// Places the Uninstall button cut off by the window's lower edge and answers the point of it that
// the box's own Uninstall covers once a click there has opened the box (the column scrolls the box
// up into sight).
async function spotUnderTheBoxsUninstall(page, height) {
  await placeOpener(page, height - 18);
  const openerRect = await rectOf(opener(page));
  return { x: openerRect.left + openerRect.width / 2 - 40, y: height - 6 };
}

// The focused button's text, or the name of whatever else holds the focus.
const focusedText = (page) => page.evaluate(() => {
  const focused = document.activeElement;
  return focused?.tagName === "BUTTON" ? focused.textContent : focused?.tagName ?? null;
});
const buttonAt = (page, { x, y }) =>
  page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest("button")?.className ?? null, [x, y]);

// A click that the confirmation's Uninstall refuses leaves the keyboard on "Keep": after a habitual
// double click on the Uninstall button at the window's edge (its second click lands on the box's
// Uninstall), or a click on the box's Uninstall a quarter of a second after it opened, the key
// pressed a second later is Keep's, and the game stays. A keyboard user who moves to Uninstall on
// purpose (Shift+Tab) confirms with Enter or Space once the box has stood still for half a second;
// a press before that does nothing and leaves the keyboard where they put it.
test("a refused click leaves the keyboard on Keep, and Uninstall chosen by keyboard confirms once the box stood still", async () => {
  const refusedClicks = [
    ["a double click", "Enter", (page, spot) => page.mouse.dblclick(spot.x, spot.y)],
    ["a click at 250 ms", "Space", async (page, spot) => {
      await page.mouse.click(spot.x, spot.y);
      await page.clock.runFor(250);
      await page.mouse.click(spot.x, spot.y);
    }],
  ];
  for (const { width, height } of WINDOW_SIZES) {
    for (const [clicks, key, make] of refusedClicks) {
      const { page, problems } = await openInstalledQuest({ width, height });
      const spot = await spotUnderTheBoxsUninstall(page, height);
      await make(page, spot);
      await page.locator(".uninstall-confirm").waitFor();
      const clicked = { on: await buttonAt(page, spot), focused: await focusedText(page) };
      await page.clock.runFor(1000);
      await page.keyboard.press(key);
      await page.locator(".uninstall-confirm").waitFor({ state: "detached" });
      assert.deepEqual(
        { ...clicked, uninstalls: await uninstalls(page) },
        { on: "button danger", focused: "Keep", uninstalls: 0 },
        `${width}: ${clicks}, then ${key}`,
      );
      assert.deepEqual(problems, []);
      await page.close();
    }
    for (const key of ["Enter", "Space"]) {
      const { page, problems } = await openInstalledQuest({ width, height });
      await placeOpener(page, height / 2);
      await opener(page).click();
      await page.locator(".uninstall-confirm").waitFor();
      await page.keyboard.press("Shift+Tab");
      const chosen = await focusedText(page);
      await page.keyboard.press(key);
      const early = { focused: await focusedText(page), uninstalls: await uninstalls(page) };
      await page.clock.runFor(CONFIRM_SETTLE_MS);
      await page.keyboard.press(key);
      await uninstalled(page);
      assert.deepEqual(
        { chosen, early, late: await uninstalls(page) },
        { chosen: "Uninstall", early: { focused: "Uninstall", uninstalls: 0 }, late: 1 },
        `${width}: Shift+Tab, then ${key}`,
      );
      assert.deepEqual(problems, []);
      await page.close();
    }
  }
});

// The click handler looks for itself where the box stands: a move that no event reports (a
// transform on what holds the box changes no size and scrolls nothing) restarts the half second,
// for a click and for Enter alike.
test("a move of the confirmation that no event reports restarts its half second", async () => {
  for (const { width, height } of WINDOW_SIZES) {
    const { page, problems } = await openInstalledQuest({ width, height });
    await placeOpener(page, height / 2);
    await opener(page).click();
    await page.locator(".uninstall-confirm").waitFor();
    const shift = (by) => page.locator(".file-actions").evaluate((actions, y) => {
      actions.style.transform = `translateY(${y}px)`;
    }, by);

    await page.clock.runFor(CONFIRM_SETTLE_MS);
    await shift(-30);
    const moved = await rectOf(confirmButton(page));
    await page.mouse.click(moved.left + moved.width / 2, moved.top + moved.height / 2);
    assert.equal(await uninstalls(page), 0, `${width}: a click right after the move`);

    await confirmButton(page).focus();
    await page.clock.runFor(CONFIRM_SETTLE_MS);
    await shift(-60);
    await page.keyboard.press("Enter");
    assert.equal(await uninstalls(page), 0, `${width}: Enter right after the move`);

    await page.clock.runFor(CONFIRM_SETTLE_MS);
    await page.keyboard.press("Enter");
    await uninstalled(page);
    assert.equal(await uninstalls(page), 1);
    assert.deepEqual(problems, []);
    await page.close();
  }
});

// The half second counts from the user's action, not from when the page gets to it: the page's
// main thread is kept busy for longer than that right after the box appears (in the opening
// click's own task), and a click made a tenth of a second after the box appeared reaches the page
// only once the half second has passed. It does nothing, and the keyboard stays on Keep; a click
// made once the box has stood still uninstalls. Chromium hands queued input to the page before a
// timer that came due meanwhile, so the early click is delivered after the page has run such a
// timer, with the time stamp of the moment it was made. The page keeps its own clock here, in a
// browser of its own: Playwright's clock, which stamps an event with the moment its stamp is first
// read, belongs to the whole browser context once a test has installed it.
test("a click made before the box stood still does nothing however late a busy page handles it", async (t) => {
  const ownClock = await startPageServer();
  t.after(() => ownClock.close());
  for (const { width, height } of WINDOW_SIZES) {
    const { page, problems } = await ownClock.openPage({
      answers: signedIn({ games_installed: { "sample-quest": installedRecord("1.0.0") }, game_uninstall: null }),
    });
    await page.setViewportSize({ width, height });
    await page.goto(`${ownClock.origin}/`);
    await page.locator(".game-card", { hasText: "Sample Quest" }).click();
    await page.getByRole("button", { name: "Play" }).waitFor();
    await placeOpener(page, height / 2);
    await opener(page).evaluate((button, busyFor) => {
      button.addEventListener("click", (event) => {
        window.openedAt = performance.timeOrigin + event.timeStamp;
        // After React's own listener: the box is on the page, its half second begun.
        document.addEventListener("click", () => {
          const start = performance.now();
          while (performance.now() - start < busyFor);
        }, { once: true });
      }, { once: true });
    }, CONFIRM_SETTLE_MS + 200);
    await opener(page).click();
    await page.locator(".uninstall-confirm").waitFor();
    // A timer set now comes due after every timer the page set before it.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve)));

    const target = await rectOf(confirmButton(page));
    const madeAt = (await page.evaluate(() => window.openedAt)) + 100;
    const input = await page.context().newCDPSession(page);
    for (const type of ["mousePressed", "mouseReleased"]) {
      await input.send("Input.dispatchMouseEvent", {
        type, x: target.left + target.width / 2, y: target.top + target.height / 2, button: "left", clickCount: 1,
        timestamp: madeAt / 1000,
      });
    }
    assert.deepEqual({ focused: await focusedText(page), uninstalls: await uninstalls(page) }, { focused: "Keep", uninstalls: 0 }, `${width}`);

    await page.mouse.click(target.left + target.width / 2, target.top + target.height / 2);
    await uninstalled(page);
    assert.equal(await uninstalls(page), 1);
    assert.deepEqual(problems, []);
    await page.close();
  }
});

// With the confirmation open, a toast of one line ("All 16 files…") and one of two lines ("Can't
// reach Pellaro…") covers neither of its buttons wherever the page is scrolled, at both sizes: where
// it would meet the box it shows just above it, inside the window; elsewhere it keeps its place 24px
// above the window's lower edge. Screenshots with the page at its top, middle and end.
test("a toast never covers the open uninstall confirmation's buttons", async () => {
  mkdirSync(SCREENSHOTS, { recursive: true });
  const toasts = [
    { lines: 1, answer: { checked: 16, repaired: 0 }, text: "All 16 files of Sample Quest are OK." },
    { lines: 2, answer: { error: { code: "network", message: "Can't reach Pellaro. Check your internet connection and try again." } },
      text: "Can't reach Pellaro. Check your internet connection and try again." },
  ];
  for (const { width, height } of WINDOW_SIZES) {
    for (const { lines, answer, text } of toasts) {
      const { page, problems } = await openInstalledQuest({ width, height });
      const end = await scrollColumnTo(page, 1e6);
      await opener(page).click();
      await page.locator(".uninstall-confirm").waitFor();
      await page.evaluate((verify) => {
        window.pellaro.answers.game_verify = verify;
      }, answer);
      await page.getByRole("button", { name: "Verify files" }).click();
      await page.getByRole("status").filter({ hasText: text }).waitFor();
      await page.locator(".uninstall-confirm .button.danger").waitFor({ state: "visible" });

      const max = await page.locator(".content").evaluate((column) => column.scrollHeight - column.clientHeight);
      assert.ok(max > end, `${width}: the open box makes the page taller`);
      // The whole sweep in one go in the page: every 16px from the top to the end, each looked at
      // once the page has had its scroll event.
      const samples = await page.locator(".content").evaluate(async (column, last) => {
        const rect = (element) => element.getBoundingClientRect().toJSON();
        const seen = [];
        for (let top = 0; ; top = Math.min(top + 16, last)) {
          const before = column.scrollTop;
          const scrolled = new Promise((resolve) => column.addEventListener("scroll", resolve, { once: true }));
          column.scrollTop = top;
          if (column.scrollTop !== before) await scrolled;
          seen.push({
            top,
            toast: rect(document.querySelector(".toast-region")),
            box: rect(document.querySelector(".uninstall-confirm")),
            buttons: [...document.querySelectorAll(".uninstall-confirm button")].map(rect),
          });
          if (top === last) return seen;
        }
      }, max);
      const faults = [];
      for (const { top, toast, box, buttons } of samples) {
        const where = `${width}, ${lines} line(s), scrolled to ${top}`;
        if (lines === 2 && toast.height < 60) faults.push(`${where}: the toast is ${toast.height}px high`);
        if (buttons.some((button) => overlap(button, toast))) faults.push(`${where}: covers a button`);
        if (toast.top < 0 || toast.bottom > height) faults.push(`${where}: outside the window`);
        const atItsPlace = { ...toast, top: height - 24 - toast.height, bottom: height - 24 };
        const clear = { left: box.left - 12, right: box.right + 12, top: box.top - 12, bottom: box.bottom + 12 };
        if (overlap(atItsPlace, clear)) {
          if (!near(toast.bottom, box.top - 12)) faults.push(`${where}: not just above the box`);
        } else if (!near(toast.bottom, height - 24)) faults.push(`${where}: moved from its place`);
      }
      assert.deepEqual(faults, []);
      for (const [name, top] of [["top", 0], ["middle", Math.round(max / 2)], ["end", max]]) {
        await scrollColumnTo(page, top);
        await page.screenshot({ path: join(SCREENSHOTS, `game-toast-${lines}-line-${name}-${width}x${height}.png`), animations: "disabled" });
      }
      assert.equal(await uninstalls(page), 0);
      assert.deepEqual(problems, []);
      await page.close();
    }
  }
});

// A game page shorter than the window has no scroll bar: its hero reaches the window's right edge.
// When the page grows taller than the window (the installed game's file actions), the scroll bar
// takes its room beside the hero, and nothing on the page moves sideways or down.
test("a short game page's hero reaches the window's edge, and the page holds still when its scroll bar comes", async () => {
  const { page, problems } = await openSignedIn({ answers: signedIn(), hold: ["game_install"] });
  await page.locator(".game-card", { hasText: "Sample Sprint" }).click();
  await page.getByRole("button", { name: "Install 400.0 KB" }).waitFor();
  const layout = () => page.evaluate(() => {
    const column = document.querySelector(".content");
    const rect = (selector) => document.querySelector(selector).getBoundingClientRect().toJSON();
    const at = ({ left, top, width }) => ({ left, top, width });
    return {
      scrolls: column.scrollHeight > column.clientHeight,
      heroRight: rect(".game-hero").right,
      title: at(rect(".hero-title")),
      back: at(rect(".back-button")),
      details: at(rect(".game-side .panel")),
      about: at(rect(".game-about")),
    };
  });
  const short = await layout();
  assert.deepEqual({ scrolls: short.scrolls, heroRight: short.heroRight }, { scrolls: false, heroRight: 1280 });
  await page.screenshot({ path: join(SCREENSHOTS, "game-short-1280x800.png"), animations: "disabled" });
  await page.getByRole("button", { name: "Install 400.0 KB" }).click();
  await waitForCalls(page, "game_install", 1);
  await release(page, "game_install", installedRecord("1.0.0"));
  await page.getByRole("button", { name: "Verify files" }).waitFor();
  assert.deepEqual(await layout(), { ...short, scrolls: true, heroRight: 1280 - 12 });
  assert.deepEqual(problems, []);
  await page.close();
});

// Where the game page's details panel stands against the description, and where the back button
// sits under the title strip.
async function gamePageLayout(page) {
  return page.evaluate(() => {
    const about = document.querySelector(".game-about").getBoundingClientRect();
    const side = document.querySelector(".game-side").getBoundingClientRect();
    return {
      detailsBeside: side.left >= about.right,
      backButtonTop: document.querySelector(".back-button").getBoundingClientRect().top,
      violations: window.__violations,
    };
  });
}

test("the pages at 1280 × 800 and 980 × 640, on macOS and elsewhere", async () => {
  mkdirSync(SCREENSHOTS, { recursive: true });
  const cases = [
    { platform: "macos", width: 1280, height: 800, detailsBeside: true, backButtonTop: 48 },
    { platform: "macos", width: 980, height: 640, detailsBeside: false, backButtonTop: 48 },
    { platform: "linux", width: 1280, height: 800, detailsBeside: true, backButtonTop: 22 },
  ];
  for (const { platform, width, height, ...expected } of cases) {
    const { page, problems } = await openSignedIn({
      answers: signedIn({
        app_info: { platform, version: "1.0.9", website: "https://pellaro.com" },
        games_installed: { "sample-quest": installedRecord("0.9.0") },
        downloads_pending: { "sample-sprint": { slug: "sample-sprint", version: "1.0.0", downloaded: 150 * 1024, total: 400 * 1024, paused: true } },
      }),
      hold: ["game_install"],
    });
    await page.setViewportSize({ width, height });
    const shot = async (name) => {
      if (platform === "macos") await page.screenshot({ path: join(SCREENSHOTS, `${name}-${width}x${height}.png`), animations: "disabled" });
    };
    // The update starts by itself; its progress shows on the hero and on the card.
    await page.getByRole("status").filter({ hasText: "Updating Sample Quest to 1.0.0…" }).waitFor();
    await emit(page, { slug: "sample-quest", phase: "downloading", downloaded: 9 * MB, total: 26 * MB, bytes_per_second: 3 * MB });
    await page.locator(".library-hero").getByText("Downloading").waitFor();
    await page.getByRole("status").click();
    await shot("library");

    await page.locator(".game-card", { hasText: "Sample Sprint" }).click();
    await page.getByRole("button", { name: "Resume download" }).waitFor();
    assert.deepEqual(await gamePageLayout(page), { ...expected, violations: [] }, `${platform} ${width}`);
    await shot("game");

    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("heading", { name: "Account & app" }).waitFor();
    await shot("settings");

    // The update ends; the game's page offers it to play, with its files' actions.
    await release(page, "game_install", installedRecord("1.0.0"));
    await page.locator(".nav-item", { hasText: "Library" }).click();
    await page.locator(".game-card", { hasText: "Sample Quest" }).click();
    await page.getByRole("button", { name: "Play" }).waitFor();
    await page.getByRole("button", { name: "Uninstall" }).click();
    await shot("game-installed");
    assert.deepEqual(problems, []);
    await page.close();
  }
});
