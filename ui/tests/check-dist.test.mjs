// The post-build check against output folders made here: the good shape passes, and each way an
// output can be unfit to embed is named.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { checkDist } from "../scripts/check-dist.mjs";

const SCRIPT = "assets/index-AbCd_123.js";
const STYLE = "assets/index-Xy-Z9876.css";
const LOGO = "assets/pellaro-logo-B_etM_Ao.png";

function page({ head = "", body = "" } = {}) {
  return `<!doctype html><html lang="en"><head><title>Pellaro</title>
<script type="module" crossorigin src="/${SCRIPT}"></script>
<link rel="stylesheet" crossorigin href="/${STYLE}">${head}</head>
<body><div id="root"></div>${body}</body></html>`;
}

function goodFiles() {
  return {
    "index.html": page(),
    [SCRIPT]: `const logo = "/${LOGO}";`,
    [STYLE]: "body{}",
    [LOGO]: "png",
  };
}

function withDist(files, check) {
  const dir = mkdtempSync(join(tmpdir(), "pellaro-dist-"));
  try {
    for (const [name, content] of Object.entries(files)) {
      if (content === undefined) continue;
      mkdirSync(dirname(join(dir, name)), { recursive: true });
      writeFileSync(join(dir, name), content);
    }
    return check(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test("the four files with hashed names, referenced from the page, pass", () => {
  assert.deepEqual(withDist(goodFiles(), checkDist), []);
});

const faults = [
  ["an inline script", { "index.html": page({ body: "<script>alert(1)</script>" }) }, /inline script/],
  ["an inline style element", { "index.html": page({ head: "<style>a{}</style>" }) }, /inline <style>/],
  ["a style attribute", { "index.html": page({ body: '<p style="color:red">x</p>' }) }, /inline style attribute/],
  ["an event handler attribute", { "index.html": page({ body: '<p onclick="x()">x</p>' }) }, /onclick/],
  ["a fifth file", { "assets/extra-12345678.js": "" }, /expected one \.js file, found 2/],
  ["a file the check does not know", { "robots.txt": "" }, /unexpected file robots\.txt/],
  ["a name without its hash", { [SCRIPT]: undefined, "assets/index.js": "" }, /unexpected file assets\/index\.js/],
  ["a page that lacks the stylesheet", { "index.html": page().replace(/<link[^>]*>/, "") }, /does not refer to assets\/index-Xy-Z9876\.css/],
  ["a page referring to a missing file", { "index.html": page({ head: '<link rel="icon" href="/assets/gone-12345678.png">' }) }, /refers to missing \/assets\/gone/],
  ["a page loading from elsewhere", { "index.html": page({ head: '<script type="module" src="https://example.com/x.js"></script>' }) }, /refers outside its own files/],
  ["a logo nothing refers to", { [SCRIPT]: "const logo = 1;" }, /nothing refers to assets\/pellaro-logo/],
  ["a missing page", { "index.html": undefined }, /index\.html is missing/],
];

for (const [name, change, problem] of faults) {
  test(`fails on ${name}`, () => {
    const problems = withDist({ ...goodFiles(), ...change }, checkDist);
    assert.ok(problems.some((text) => problem.test(text)), problems.join("\n") || "no problem found");
  });
}
