// The version gate in headless chromium on the mock bridge, under the page's policy: the
// self-update the launcher cannot run yet, and the offline screen before and over the app.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { bridgeCalls, startPageServer } from "./support/page-server.mjs";

let server;

before(async () => {
  server = await startPageServer();
});

after(async () => {
  await server?.close();
});

const OFFLINE = { error: { code: "network", message: "An Internet connection is required. Check your connection and try again." } };

async function pageFacts(page) {
  return page.evaluate(() => ({
    violations: window.__violations,
    stripHeights: [...document.querySelectorAll("[data-drag-strip]")].map((strip) => strip.getBoundingClientRect().height),
  }));
}

test("an update without the installer shows the shell's refusal and offers the download page", async () => {
  const { page, problems } = await server.openPage({
    answers: {
      version_check: { status: "update_required", latest_version: "1.1.0", can_update: true },
      open_website: null,
    },
  });
  await page.goto(`${server.origin}/`);
  const gate = page.getByRole("dialog");
  await gate.getByText("Command update_install not found").waitFor();
  assert.equal(await gate.getByRole("heading").textContent(), "Update required");
  assert.deepEqual(await gate.getByRole("button").allTextContents(), ["Try again", "Download from pellaro.com"]);

  // The two buttons stand in one row, inside the window, at the largest and the smallest window.
  for (const [width, height] of [[1280, 800], [980, 640]]) {
    await page.setViewportSize({ width, height });
    const boxes = await gate.getByRole("button").evaluateAll((buttons) =>
      buttons.map((button) => button.getBoundingClientRect()),
    );
    assert.equal(boxes[0].top, boxes[1].top, `one row at ${width}`);
    assert.ok(boxes[0].right <= boxes[1].left, `side by side at ${width}`);
    assert.ok(boxes[0].left >= 24 && boxes[1].right <= width - 24, `inside the window at ${width}`);
  }

  await gate.getByRole("button", { name: "Download from pellaro.com" }).click();
  await page.waitForFunction(() => window.pellaro.callsOf("open_website").length === 1);
  assert.deepEqual(await bridgeCalls(page, "open_website"), [{ cmd: "open_website", args: { path: "/apps" } }]);

  await gate.getByRole("button", { name: "Try again" }).click();
  await page.waitForFunction(() => window.pellaro.callsOf("update_install").length === 2);
  await gate.getByText("Command update_install not found").waitFor();
  assert.equal((await bridgeCalls(page, "version_check")).length, 1);
  assert.equal((await bridgeCalls(page, "session_get")).length, 0);

  // Before the app has said which platform it runs on, the strip has the narrow height.
  assert.deepEqual(await pageFacts(page), { violations: [], stripHeights: [14] });
  assert.deepEqual(problems, []);
  await page.close();
});

test("offline at start blocks the app; offline later lies over it until a check passes", async () => {
  const { page, problems } = await server.openPage({
    answers: {
      version_check: OFFLINE,
      session_get: null,
      link_start: { error: { code: "network", message: "no" } },
      app_info: { platform: "macos", version: "1.0.9", website: "https://pellaro.com" },
    },
  });
  await page.goto(`${server.origin}/`);
  await page.getByRole("heading", { name: "You're offline" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Sign in with Pellaro" }).count(), 0);

  await page.evaluate(() => (window.pellaro.answers.version_check = { status: "allowed" }));
  await page.getByRole("button", { name: "Try again" }).click();
  const signIn = page.getByRole("button", { name: "Sign in with Pellaro" });
  await signIn.waitFor();
  assert.equal(await page.getByRole("dialog").count(), 0);
  await signIn.focus();

  await page.evaluate(() => {
    window.pellaro.answers.version_check = { error: "Command version_check not found" };
    window.pellaro.emit("window-focus", null);
  });
  const overlay = page.getByRole("dialog");
  await overlay.getByRole("heading", { name: "You're offline" }).waitFor();

  // The keyboard is held by the gate: Enter on the control that had the focus, Tab and Enter
  // again, reach nothing beneath it.
  await page.keyboard.press("Enter");
  for (let press = 0; press < 4; press += 1) {
    await page.keyboard.press("Tab");
    // Tab goes round the gate's own button and the browser's edge, never into the app.
    assert.equal(await page.evaluate(() => document.querySelector(".gate-app").contains(document.activeElement)), false);
    await page.keyboard.press("Enter");
  }
  await page.waitForFunction(() => window.pellaro.callsOf("version_check").length >= 4);
  assert.equal((await bridgeCalls(page, "link_start")).length, 0);
  assert.equal(await overlay.getByRole("heading", { name: "You're offline" }).count(), 1);

  const cover = await page.evaluate(() => {
    const { innerWidth, innerHeight } = window;
    const hit = document.elementFromPoint(innerWidth / 2, innerHeight - 5);
    return { zIndex: getComputedStyle(document.querySelector(".gate-overlay")).zIndex, onTop: hit.closest(".gate-overlay") !== null };
  });
  assert.deepEqual(cover, { zIndex: "200", onTop: true });
  // The app beneath stays where it was.
  assert.equal(await signIn.count(), 1);

  await page.evaluate(() => (window.pellaro.answers.version_check = { status: "allowed" }));
  await overlay.getByRole("button", { name: "Try again" }).click();
  await overlay.waitFor({ state: "detached" });
  assert.equal(await signIn.count(), 1);
  assert.equal((await bridgeCalls(page, "session_get")).length, 1);

  const facts = await pageFacts(page);
  assert.deepEqual(facts, { violations: [], stripHeights: [40] });
  assert.deepEqual(problems, []);
  await page.close();
});
