// A whole sign-in in headless chromium on the mock bridge, under the page's policy: from the
// sign-in screen through the code and the polls to the signed-in layout, and out again.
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

// The page runs on Playwright's clock, stopped once the page is up, so that polls and the
// countdown move only when the test moves the clock.
const CLOCK_START = Date.parse("2026-03-01T09:00:00Z");

const PROFILE = { account_id: 42, username: "ada", email: "ada@example.com", profile_picture_url: null, preferred_language: null };

test("signing in with a code approved on the second poll, then signing out", async () => {
  const { page, problems } = await server.openPage({
    answers: {
      version_check: { status: "allowed" },
      session_get: null,
      app_info: { platform: "macos", version: "1.0.9", website: "https://pellaro.com" },
      link_start: {
        user_code: "K7P2QX",
        device_token: "device-token-1",
        expires_at: "2026-12-15T07:41:37Z",
        expires_in: 600,
        link_url: "https://pellaro.com/link?code=K7P2QX",
      },
      link_open_browser: null,
      link_poll: { status: "pending" },
      session_validate: PROFILE,
      sign_out: null,
    },
  });
  await page.clock.install({ time: CLOCK_START });
  await page.goto(`${server.origin}/`);
  await page.clock.pauseAt(CLOCK_START + 60000);
  await page.getByRole("button", { name: "Sign in with Pellaro" }).click();

  const code = page.getByTitle("Copy code");
  await code.waitFor();
  assert.deepEqual(await code.locator(".code-box").allTextContents(), ["K", "7", "P", "2", "Q", "X"]);
  assert.deepEqual(await bridgeCalls(page, "link_open_browser"), [{ cmd: "link_open_browser", args: { userCode: "K7P2QX" } }]);
  assert.equal(await page.locator(".waiting-line").textContent(), "Waiting for confirmation · expires in 10:00");
  assert.equal(
    await page.locator(".lead").textContent(),
    "We opened pellaro.com/link. Check that this code matches, then choose Link Account.",
  );

  await page.clock.runFor(2000);
  await page.waitForFunction(() => window.pellaro.callsOf("link_poll").length === 1);
  assert.deepEqual(await bridgeCalls(page, "link_poll"), [{ cmd: "link_poll", args: { deviceToken: "device-token-1" } }]);
  assert.equal(await page.locator(".waiting-line").textContent(), "Waiting for confirmation · expires in 9:58");

  await page.evaluate((profile) => (window.pellaro.answers.link_poll = { status: "approved", profile }), PROFILE);
  await page.clock.runFor(2000);
  await page.locator(".account-chip").waitFor();
  assert.equal(await page.locator(".account-name").textContent(), "ada");
  assert.equal(await page.locator(".account-state").textContent(), "Signed in");
  await page.waitForFunction(() => window.pellaro.callsOf("session_validate").length === 1);

  const layout = await page.evaluate(() => ({
    strips: [...document.querySelectorAll("[data-drag-strip]")].map((strip) => [
      strip.closest(".sidebar") ? "sidebar" : "content",
      strip.getBoundingClientRect().height,
    ]),
    sidebarWidth: document.querySelector(".sidebar").getBoundingClientRect().width,
    initial: document.querySelector(".avatar").textContent,
    violations: window.__violations,
  }));
  assert.deepEqual(layout, { strips: [["sidebar", 40], ["content", 40]], sidebarWidth: 248, initial: "A", violations: [] });

  // No more polls once the link is approved.
  await page.clock.runFor(10000);
  assert.equal((await bridgeCalls(page, "link_poll")).length, 2);

  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByRole("button", { name: "Sign in with Pellaro" }).waitFor();
  assert.equal((await bridgeCalls(page, "sign_out")).length, 1);
  assert.deepEqual(problems, []);
  await page.close();
});
