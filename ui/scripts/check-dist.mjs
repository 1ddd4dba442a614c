// Fails the interface's build unless its output is exactly what the launcher embeds: the page, one
// module script, one stylesheet and the logo, with hashed names, nothing inline in the page and
// every file reachable from it. Usage: node check-dist.mjs DIST_DIR
import { readdirSync, readFileSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const HASHED = /^assets\/[A-Za-z0-9_.-]+-[A-Za-z0-9_-]{8}\.(js|css|png)$/;

function listFiles(dir) {
  return readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((entry) => !entry.isDirectory())
    .map((entry) => relative(dir, join(entry.parentPath ?? entry.path, entry.name)))
    .sort();
}

function attributes(tag) {
  const found = {};
  for (const match of tag.matchAll(/([^\s=/<>"']+)(?:\s*=\s*("[^"]*"|'[^']*'|[^\s>]+))?/g)) {
    found[match[1].toLowerCase()] = (match[2] ?? "").replace(/^["']|["']$/g, "");
  }
  return found;
}

/** Returns the problems found in the output folder, an empty list when it is fit to embed. */
export function checkDist(dir) {
  const problems = [];
  const files = listFiles(dir);
  const byKind = { js: [], css: [], png: [] };
  for (const file of files) {
    if (file === "index.html") continue;
    const match = HASHED.exec(file);
    if (match) byKind[match[1]].push(file);
    else problems.push(`unexpected file ${file}`);
  }
  if (!files.includes("index.html")) return [...problems, "the page index.html is missing"];
  for (const [kind, list] of Object.entries(byKind)) {
    if (list.length !== 1) problems.push(`expected one .${kind} file, found ${list.length}`);
  }

  const page = readFileSync(join(dir, "index.html"), "utf8");
  if (/<style[\s>]/i.test(page)) problems.push("the page has an inline <style>");
  for (const match of page.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    const attrs = attributes(match[1]);
    if (!attrs.src || match[2].trim() !== "") problems.push("the page has an inline script");
    else if (attrs.type !== "module") problems.push(`script ${attrs.src} is not a module`);
  }
  const references = new Set();
  for (const match of page.matchAll(/<[a-z][^>]*>/gi)) {
    const attrs = attributes(match[0].slice(1, -1));
    for (const name of Object.keys(attrs)) {
      if (name === "style") problems.push("the page has an inline style attribute");
      if (name.startsWith("on")) problems.push(`the page has an inline ${name} handler`);
    }
    for (const name of ["src", "href"]) {
      if (attrs[name] === undefined) continue;
      const target = attrs[name];
      if (!target.startsWith("/") || target.startsWith("//")) {
        problems.push(`the page refers outside its own files: ${target}`);
        continue;
      }
      references.add(target.slice(1));
      if (!files.includes(target.slice(1))) problems.push(`the page refers to missing ${target}`);
    }
  }
  for (const file of [...byKind.js, ...byKind.css]) {
    if (!references.has(file)) problems.push(`the page does not refer to ${file}`);
  }
  const script = byKind.js.map((file) => readFileSync(join(dir, file), "utf8")).join("");
  for (const file of byKind.png) {
    const name = file.slice("assets/".length);
    if (!references.has(file) && !script.includes(name)) problems.push(`nothing refers to ${file}`);
  }
  return problems;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === resolve(process.argv[1])) {
  const dir = process.argv[2] ?? "dist";
  const problems = checkDist(dir);
  if (problems.length) {
    console.error(`The interface's build in ${dir} cannot be embedded:`);
    for (const problem of problems) console.error(`  - ${problem}`);
    process.exit(1);
  }
}
