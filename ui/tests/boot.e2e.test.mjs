// Boots the built interface in headless chromium, served from 127.0.0.1 the way the launcher
// serves it (the page with its completed policy, the other files without one), with the mock
// bridge in place of the shell's. The page must come up without a single policy violation and
// load nothing but its four files.
//
// Reads PELLARO_UI_DIST (the build), PELLARO_ASSET_MANIFEST (the script digest) and
// PELLARO_POLICY_FILE (the configured policy).
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, relative } from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";
import { installMockBridge } from "./mock-bridge.js";

const dist = process.env.PELLARO_UI_DIST;
const manifest = JSON.parse(readFileSync(process.env.PELLARO_ASSET_MANIFEST, "utf8"));
const configuredPolicy = readFileSync(process.env.PELLARO_POLICY_FILE, "utf8").trim();
const pagePolicy = `${configuredPolicy}; script-src 'self' ${manifest.script_digest}`;

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };
const CHROMIUM_FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

const files = readdirSync(dist, { recursive: true, withFileTypes: true })
  .filter((entry) => entry.isFile())
  .map((entry) => `/${relative(dist, join(entry.parentPath ?? entry.path, entry.name))}`);

let server;
let origin;
let profileDir;
let context;
const served = [];

function serveFile(request, response) {
  const path = new URL(request.url, "http://127.0.0.1").pathname;
  served.push(path);
  // As in the launcher, every path that names no file is the page.
  const file = files.includes(path) ? path : "/index.html";
  const headers = { "Content-Type": TYPES[extname(file)], "Cache-Control": "no-store" };
  if (file.endsWith(".html")) headers["Content-Security-Policy"] = pagePolicy;
  response.writeHead(200, headers);
  response.end(readFileSync(join(dist, file)));
}

before(async () => {
  server = createServer(serveFile);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  profileDir = mkdtempSync(join(tmpdir(), "pellaro-chromium-"));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
  });
});

after(async () => {
  await context?.close();
  await new Promise((resolve) => server?.close(resolve));
  if (profileDir) rmSync(profileDir, { recursive: true, force: true });
});

async function openPage() {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  await page.addInitScript(`(${installMockBridge})(window);`);
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  return { page, problems };
}

test("the page boots to the splash without a policy violation, loading only its four files", async () => {
  served.length = 0;
  const { page, problems } = await openPage();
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

test("the policy the page runs under is enforced: an inline script is refused", async () => {
  const { page } = await openPage();
  await page.goto(`${origin}/library`, { waitUntil: "load" });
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
