// Turns the interface's build into the launcher's embedded asset table: every file Brotli-compressed
// at quality 11 under its key ("/" + its path in the build), the window icon, and the bridge script
// with the SHA-256 source that admits it in the page's policy. Also writes a JSON manifest that
// tests read (keys, sizes, the digest).
//
// Usage: node generate-asset-table.mjs --dist DIR --bridge FILE --icon FILE
//                                      --source OUT.cpp --manifest OUT.json
import { createHash } from "node:crypto";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { parseArgs } from "node:util";
import { brotliCompressSync, brotliDecompressSync, constants } from "node:zlib";

const ICON_BYTES = 32 * 32 * 4;
const TEXT_EXTENSIONS = /\.(html|js|css|svg|json)$/;

const { values: options } = parseArgs({
  options: {
    dist: { type: "string" },
    bridge: { type: "string" },
    icon: { type: "string" },
    source: { type: "string" },
    manifest: { type: "string" },
  },
});
for (const name of ["dist", "bridge", "icon", "source", "manifest"]) {
  if (!options[name]) throw new Error(`--${name} is required`);
}

function compress(key, bytes) {
  const compressed = brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
      [constants.BROTLI_PARAM_MODE]: TEXT_EXTENSIONS.test(key)
        ? constants.BROTLI_MODE_TEXT
        : constants.BROTLI_MODE_GENERIC,
    },
  });
  if (!brotliDecompressSync(compressed).equals(bytes)) {
    throw new Error(`${key} does not survive compression`);
  }
  return compressed;
}

function byteArray(name, bytes) {
  const lines = [];
  for (let at = 0; at < bytes.length; at += 24) {
    const row = [...bytes.subarray(at, at + 24)].map((byte) => `0x${byte.toString(16).padStart(2, "0")}`);
    lines.push(`    ${row.join(", ")},`);
  }
  return `constexpr std::uint8_t ${name}[${bytes.length}] = {\n${lines.join("\n")}\n};\n`;
}

const files = readdirSync(options.dist, { withFileTypes: true, recursive: true })
  .filter((entry) => !entry.isDirectory())
  .map((entry) => relative(options.dist, join(entry.parentPath ?? entry.path, entry.name)))
  .sort();
const assets = files.map((file) => {
  const key = `/${file.split(sep).join("/")}`;
  const bytes = readFileSync(join(options.dist, file));
  return { key, bytes, compressed: compress(key, bytes) };
});

const icon = readFileSync(options.icon);
if (icon.length !== ICON_BYTES) {
  throw new Error(`the window icon must be ${ICON_BYTES} bytes of 32 x 32 RGBA, not ${icon.length}`);
}
const bridge = readFileSync(options.bridge);
const digest = `'sha256-${createHash("sha256").update(bridge).digest("base64")}'`;

const arrays = assets.map((asset, index) => byteArray(`asset_${index}`, asset.compressed));
const entries = assets.map((asset, index) => `    {${JSON.stringify(asset.key)}, asset_${index}},`);
const source = `// Generated from the interface's build by config/assets/generate-asset-table.mjs. Do not edit.
#include "embedded_assets.h"

namespace pellaro::build {
namespace {

${arrays.join("\n")}
constexpr EmbeddedAsset assets[] = {
${entries.join("\n")}
};

${byteArray("bridge", bridge)}
${byteArray("window_icon", icon)}
}  // namespace

std::span<const EmbeddedAsset> embedded_assets() { return assets; }

std::string_view bridge_script() {
    return {reinterpret_cast<const char*>(bridge), sizeof bridge};
}

std::string_view bridge_script_digest() { return ${JSON.stringify(digest)}; }

std::span<const std::uint8_t, 4096> default_window_icon() { return window_icon; }

}  // namespace pellaro::build
`;
writeFileSync(options.source, source);

const manifest = {
  script_digest: digest,
  bridge_script: options.bridge,
  assets: Object.fromEntries(
    assets.map((asset) => [asset.key, { size: asset.bytes.length, compressed: asset.compressed.length }]),
  ),
};
writeFileSync(options.manifest, `${JSON.stringify(manifest, null, 2)}\n`);
