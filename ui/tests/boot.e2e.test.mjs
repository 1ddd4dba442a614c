// Boots the built interface in headless chromium, served the way the launcher serves it, with the
// mock bridge in place of the shell's. The page must come up without a single policy violation
// and load nothing but its four files.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startPageServer } from "./support/page-server.mjs";

let server;

before(async () => {
  server = await startPageServer();
});

after(async () => {
  await server?.close();
});

// The version check stays unanswered, so the page stays on its splash.
const SPLASH = { hold: ["version_check"], answers: { version_check: { status: "allowed" } } };

test("the page boots to the splash without a policy violation, loading only its four files", async () => {
  const { origin, files, served } = server;
  served.length = 0;
  const { page, problems } = await server.openPage(SPLASH);
  const requested = [];
  page.on("request", (request) => requested.push(request.url()));

  await page.goto(`${origin}/`, { waitUntil: "load" });
  const logo = page.locator("#root img.splash-logo");
  await logo.waitFor();
  await page.waitForFunction(() => {
    const image = document.querySelector("#root img.splash-logo");
    return image?.complete && image.naturalWidth > 0;
  });

  const facts = await page.evaluate(() => {
    const image = document.querySelector("#root img.splash-logo");
    const logoStyle = getComputedStyle(image);
    return {
      lang: document.documentElement.lang,
      title: document.title,
      roots: document.querySelectorAll("#root").length,
      background: getComputedStyle(document.body).backgroundColor,
      logoSize: [image.naturalWidth, image.naturalHeight, image.width, image.height],
      animation: [logoStyle.animationName, logoStyle.animationDuration, logoStyle.animationIterationCount],
      logoLook: [logoStyle.borderRadius, logoStyle.boxShadow],
      dragStrip: document.querySelectorAll("[data-drag-strip]").length,
      violations: window.__violations,
    };
  });
  assert.deepEqual(facts, {
    lang: "en",
    title: "Pellaro",
    roots: 1,
    background: "rgb(20, 21, 24)",
    logoSize: [192, 192, 64, 64],
    animation: ["breathe", "1.6s", "infinite"],
    logoLook: ["24%", "rgba(255, 193, 7, 0.55) 0px 6px 18px -6px"],
    dragStrip: 1,
    violations: [],
  });
  assert.deepEqual(problems, []);

  const expected = new Set(["/", ...files.filter((file) => file !== "/index.html")]);
  const paths = new Set(requested.map((url) => new URL(url).pathname));
  assert.deepEqual([...paths].sort(), [...expected].sort());
  assert.ok(requested.every((url) => url.startsWith(`${origin}/`)), requested.join("\n"));
  assert.deepEqual([...new Set(served)].sort(), [...expected].sort());
  await page.close();
});

test("when the system asks for reduced motion, the splash's animations all but stop", async () => {
  const { page } = await server.openPage(SPLASH);
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.goto(`${server.origin}/`, { waitUntil: "load" });
  await page.locator("#root img.splash-logo").waitFor();
  const durations = await page.evaluate(() =>
    [".splash", ".splash-logo"].map((selector) => getComputedStyle(document.querySelector(selector)).animationDuration),
  );
  assert.deepEqual(durations, ["1e-05s", "1e-05s"]);
  await page.close();
});

test("the policy the page runs under is enforced: an inline script is refused", async () => {
  const { page } = await server.openPage(SPLASH);
  await page.goto(`${server.origin}/library`, { waitUntil: "load" });
  await page.locator("#root img.splash-logo").waitFor();
  await page.evaluate(() => {
    const script = document.createElement("script");
    script.textContent = "window.__ran = true;";
    document.head.append(script);
  });
  await page.waitForFunction(() => window.__violations.length > 0);
  const outcome = await page.evaluate(() => ({ ran: window.__ran === true, violations: window.__violations }));
  assert.equal(outcome.ran, false);
  assert.ok(outcome.violations.some((violation) => violation.startsWith("script-src")), outcome.violations.join("\n"));
  await page.close();
});
