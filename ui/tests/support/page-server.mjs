// Serves the built interface from 127.0.0.1 the way the launcher serves it (the page with its
// completed content-security policy, the other files without one, every unknown path answered
// with the page) and opens it in Debian's chromium with the mock bridge in place of the shell's.
//
// Reads PELLARO_UI_DIST (the build), PELLARO_ASSET_MANIFEST (the script digest) and
// PELLARO_POLICY_FILE (the configured policy).
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, relative } from "node:path";
import { chromium } from "playwright-core";
import { installMockBridge } from "../mock-bridge.js";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };
const CHROMIUM_FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

/** Starts the server and the browser; `close()` ends both and removes the browser's profile. */
export async function startPageServer() {
  const dist = process.env.PELLARO_UI_DIST;
  const manifest = JSON.parse(readFileSync(process.env.PELLARO_ASSET_MANIFEST, "utf8"));
  const configuredPolicy = readFileSync(process.env.PELLARO_POLICY_FILE, "utf8").trim();
  const pagePolicy = `${configuredPolicy}; script-src 'self' ${manifest.script_digest}`;
  const files = readdirSync(dist, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => `/${relative(dist, join(entry.parentPath ?? entry.path, entry.name))}`);
  const served = [];

  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://127.0.0.1").pathname;
    served.push(path);
    const file = files.includes(path) ? path : "/index.html";
    const headers = { "Content-Type": TYPES[extname(file)], "Cache-Control": "no-store" };
    if (file.endsWith(".html")) headers["Content-Security-Policy"] = pagePolicy;
    response.writeHead(200, headers);
    response.end(readFileSync(join(dist, file)));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const profileDir = mkdtempSync(join(tmpdir(), "pellaro-chromium-"));
  let context;
  try {
    context = await chromium.launchPersistentContext(profileDir, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: CHROMIUM_FLAGS,
      // Headless, Playwright hides the scroll bars; the window shows them, and they take room.
      ignoreDefaultArgs: ["--hide-scrollbars"],
    });
  } catch (error) {
    await new Promise((resolve) => server.close(resolve));
    rmSync(profileDir, { recursive: true, force: true });
    throw error;
  }

  /**
   * Opens a new tab with the mock bridge answering `answers` and holding the commands in `hold`
   * (see mock-bridge.js). `problems` collects console errors and uncaught page errors; the page's
   * `window.__violations` collects content-security-policy violations.
   */
  async function openPage({ answers = {}, hold = [] } = {}) {
    const page = await context.newPage();
    const problems = [];
    page.on("console", (message) => {
      if (message.type() === "error") problems.push(`console: ${message.text()}`);
    });
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    await page.addInitScript(
      `(${installMockBridge})(window, ${JSON.stringify(answers)});` +
        `for (const cmd of ${JSON.stringify(hold)}) window.pellaro.hold(cmd);`,
    );
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (event) => {
        window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
      });
    });
    return { page, problems };
  }

  async function close() {
    await context?.close();
    await new Promise((resolve) => server.close(resolve));
    rmSync(profileDir, { recursive: true, force: true });
  }

  return { origin, files, served, openPage, close };
}

/** The commands the page has called so far, each as {cmd, args}. */
export function bridgeCalls(page, cmd) {
  return page.evaluate((name) => window.pellaro.callsOf(name), cmd);
}
