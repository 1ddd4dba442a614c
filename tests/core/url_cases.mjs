// Parses URL cases with Node's built-in URL (a WHATWG implementation) so that the C++ parser's
// answers can be compared with it.
// Usage: node url_cases.mjs <cases.json> <answers.json>
//   cases:   [{"input": "...", "base": "..." | null}, ...]
//   answers: [{"ok": false} | {"ok": true, "href": "...", "origin": "...", "port": "..."}, ...]
import { readFileSync, writeFileSync } from 'node:fs';

const [casesPath, answersPath] = process.argv.slice(2);
if (!casesPath || !answersPath) {
  console.error('usage: node url_cases.mjs <cases.json> <answers.json>');
  process.exit(2);
}

const answers = JSON.parse(readFileSync(casesPath, 'utf8')).map(({ input, base }) => {
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    return { ok: true, href: url.href, origin: url.origin, port: url.port };
  } catch {
    return { ok: false };
  }
});
writeFileSync(answersPath, JSON.stringify(answers));
