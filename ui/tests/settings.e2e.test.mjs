// The settings page in headless chromium on the mock bridge, under the page's policy: reached from
// the account chip, laid out in the narrow column below the title strip at both window sizes, the
// download limit set with the switch and the keyboard, and signing out from it.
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

const PROFILE = { account_id: 42, username: "ada", email: "ada@example.com", profile_picture_url: null, preferred_language: null };

const ANSWERS = {
  version_check: { status: "allowed" },
  session_get: PROFILE,
  session_validate: PROFILE,
  app_info: { platform: "macos", version: "1.0.9", website: "https://pellaro.com" },
  games_list: [],
  games_installed: {},
  downloads_pending: {},
  settings_get: { download_limit_mbps: 0 },
  open_website: null,
  sign_out: null,
};

function settingsLayout(page) {
  return page.evaluate(() => {
    const box = (element) => element.getBoundingClientRect();
    const content = document.querySelector(".content");
    const panels = [...document.querySelectorAll(".settings-panels > .panel")].map(box);
    return {
      // At most 760px wide, and no wider than the column.
      pageWidth: box(document.querySelector(".settings-page")).width === Math.min(760, content.clientWidth),
      eyebrowTop: box(document.querySelector(".settings-page .eyebrow")).top,
      gaps: panels.slice(1).map((panel, index) => panel.top - panels[index].bottom),
      overflowsSideways: content.scrollWidth > content.clientWidth,
      violations: window.__violations,
    };
  });
}

test("the settings page: its column, the download limit by switch and keyboard, and signing out", async () => {
  const { page, problems } = await server.openPage({ answers: ANSWERS });
  await page.goto(`${server.origin}/`);
  await page.evaluate(() => {
    window.pellaro.answers.settings_set_download_limit = ({ mbps }) =>
      mbps > 10000 ? { error: { code: "invalid_input", message: "At most 10000 Mbps." } } : { download_limit_mbps: mbps };
  });
  await page.locator(".account-chip").click();
  await page.getByRole("heading", { name: "Account & app" }).waitFor();
  await page.getByText("pellaro.com", { exact: true }).waitFor();

  // The page starts 4px below the 40px title strip, which takes no room of its own.
  for (const [width, height] of [[1280, 800], [980, 640]]) {
    await page.setViewportSize({ width, height });
    assert.deepEqual(
      await settingsLayout(page),
      { pageWidth: true, eyebrowTop: 44, gaps: [16, 16, 16], overflowsSideways: false, violations: [] },
      `at ${width}`,
    );
  }

  const toggle = page.getByRole("switch", { name: "Limit download speed" });
  await toggle.click();
  const field = page.getByRole("spinbutton", { name: "Download limit in megabits per second" });
  await field.waitFor();
  assert.equal(await field.inputValue(), "50");

  // Typed and confirmed with Enter; the field shows the keyboard's focus ring just outside it.
  await field.focus();
  await page.keyboard.press("Control+A");
  await page.keyboard.type("12.6");
  const ring = await field.evaluate((input) => {
    const style = getComputedStyle(input);
    return [style.outlineStyle, style.outlineWidth, style.outlineOffset, style.outlineColor];
  });
  assert.deepEqual(ring, ["solid", "2px", "1px", "rgb(255, 193, 7)"]);
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.pellaro.callsOf("settings_set_download_limit").length === 2);
  assert.deepEqual((await bridgeCalls(page, "settings_set_download_limit")).map((call) => call.args), [{ mbps: 50 }, { mbps: 13 }]);
  await page.getByText("≈ 1.5 MB/s").waitFor();
  assert.equal(await field.inputValue(), "13");

  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByRole("button", { name: "Sign in with Pellaro" }).waitFor();
  assert.equal((await bridgeCalls(page, "sign_out")).length, 1);
  assert.deepEqual(problems, []);
  await page.close();
});

// At 1280 × 800 the page fits the window until the switch opens the limit's field; the column,
// and everything in it, keeps its place when the page grows taller than the window.
test("the settings page does not move when the limit's field makes it taller than the window", async () => {
  const { page, problems } = await server.openPage({ answers: { ...ANSWERS, settings_set_download_limit: { download_limit_mbps: 50 } } });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(`${server.origin}/`);
  await page.locator(".account-chip").click();
  await page.getByRole("heading", { name: "Account & app" }).waitFor();
  const facts = () => page.evaluate(() => {
    const content = document.querySelector(".content");
    const { left, width } = document.querySelector(".settings-page").getBoundingClientRect();
    return { left, width, overflows: content.scrollHeight > content.clientHeight };
  });
  const before = await facts();
  assert.equal(before.overflows, false);
  await page.getByRole("switch", { name: "Limit download speed" }).click();
  await page.getByRole("spinbutton", { name: "Download limit in megabits per second" }).waitFor();
  assert.deepEqual(await facts(), { ...before, overflows: true });
  assert.deepEqual(problems, []);
  await page.close();
});

test("the frame follows the title strip: 40px on macOS, 14px elsewhere", async () => {
  for (const [platform, strip] of [["macos", 40], ["linux", 14]]) {
    const { page, problems } = await server.openPage({
      answers: { ...ANSWERS, app_info: { ...ANSWERS.app_info, platform } },
    });
    await page.goto(`${server.origin}/`);
    await page.locator(".account-chip").click();
    await page.getByRole("heading", { name: "Account & app" }).waitFor();
    const frame = await page.evaluate(() => ({
      strips: [...document.querySelectorAll("[data-drag-strip]")].map((element) => element.getBoundingClientRect().height),
      brandTop: document.querySelector(".brand").getBoundingClientRect().top,
      eyebrowTop: document.querySelector(".settings-page .eyebrow").getBoundingClientRect().top,
    }));
    assert.deepEqual(frame, { strips: [strip, strip], brandTop: strip + 10, eyebrowTop: strip + 4 }, platform);
    assert.deepEqual(problems, []);
    await page.close();
  }
});
