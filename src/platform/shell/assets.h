#pragma once
// The interface's files as the shell serves them on its own URL scheme: lookup and Brotli
// decompression (get_asset), the digests that the page's policy admits (asset_digests) and the
// answer to one request (serve_asset). Free of GTK: the window backend hands every request of its
// scheme to serve_asset and sends back what it answers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedded_assets.h"

namespace pellaro::platform {

// The origin under which the window loads the interface.
inline constexpr std::string_view asset_origin = "pellaro://localhost";

// The interface's configured content-security policy (default-src, img-src, style-src, font-src,
// connect-src); serve_asset completes it for every HTML answer.
inline constexpr std::string_view content_security_policy = build::content_security_policy;

// Texts in a page that serve_asset replaces, each occurrence by a fresh nonce admitted by the
// page's script-src or style-src. The interface's own page has none.
inline constexpr std::string_view script_nonce_placeholder = "__PELLARO_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__PELLARO_STYLE_NONCE__";

using AssetEntry = build::EmbeddedAsset;

// Digests that one page's policy admits beyond the global ones.
struct PageDigests {
  std::string_view key;
  std::span<const std::string_view> script;
  std::span<const std::string_view> style;
};

// A table of compressed files with the digests and the policy they are served with. Constant data:
// the embedded set is built into the executable; tests make their own.
struct AssetSet {
  std::span<const AssetEntry> table;
  std::span<const std::string_view> script_digests;  // admitted on every HTML answer
  std::span<const std::string_view> style_digests;   // likewise for style-src
  std::span<const PageDigests> page_digests;
  std::string_view policy;
};

// The interface of this build: its four files, the bridge script's digest, the configured policy.
const AssetSet& embedded_asset_set();

// The decompressed bytes of the entry whose key equals `key` byte for byte; nothing when there is
// none or its stream does not decode completely. Decompresses afresh on every call.
std::optional<std::string> get_asset(std::string_view key,
                                     const AssetSet& assets = embedded_asset_set());

struct AssetDigests {
  std::vector<std::string_view> script;
  std::vector<std::string_view> style;
};

// The global digests followed by the key's own.
AssetDigests asset_digests(std::string_view key, const AssetSet& assets = embedded_asset_set());

struct AssetResponse {
  int status = 200;
  std::string body;  // bytes
  std::string mime;  // bare, without parameters
  std::optional<std::string> content_security_policy;  // HTML answers only
};

// Answers one request of the shell's scheme. Every path that names no file answers the page, so
// the interface may use any path; only a missing or damaged page gives the 404 answer.
AssetResponse serve_asset(std::string_view request_url,
                          const AssetSet& assets = embedded_asset_set());

}  // namespace pellaro::platform
