/*
 * Serves the embedded interface for the shell's scheme. serve_asset turns the URL into a relative
 * path, find_asset tries candidate keys through get_asset (a table lookup plus a full Brotli
 * decode), and mime_type picks the type from leading bytes or the extension. For keys ending in
 * ".html" it also fills each nonce placeholder with fresh random digits, then parses the set's
 * policy into directives. It adds 'self', the nonces and the digests from asset_digests to
 * script-src and style-src, and joins the directives back into the header text. Nothing is cached:
 * every call decodes and builds afresh from the constant AssetSet.
 */
#include "platform/shell/assets.h"

#include <brotli/decode.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "core/ascii.h"
#include "core/utf8.h"

namespace pellaro::platform {
namespace {

constexpr std::size_t brotli_piece = 4096;

// Lets the unique_ptr free the decoder on every return path of brotli_decode, including early
// failures.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Decodes one whole Brotli stream, feeding and draining at most 4096 bytes at a time. A decoding
// error, a stream cut short or bytes after the stream's end all count as damage.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> input) {
  // Null allocator arguments leave the decoder to its default allocation; a failed creation counts
  // as damage.
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::string output;
  // The input size is only a starting capacity; output grows as pieces are appended.
  output.reserve(input.size());
  std::array<std::uint8_t, brotli_piece> piece{};
  std::size_t consumed = 0;
  for (;;) {
    // Feeds whatever is left, capped at one piece; consumed tracks how far the decoder has read
    // across iterations.
    std::size_t available_in = std::min(brotli_piece, input.size() - consumed);
    const std::uint8_t* next_in = input.data() + consumed;
    std::size_t available_out = piece.size();
    std::uint8_t* next_out = piece.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    consumed = static_cast<std::size_t>(next_in - input.data());
    // Appends only the bytes written this round: piece.size() minus what output space is still
    // unused.
    output.append(reinterpret_cast<const char*>(piece.data()), piece.size() - available_out);

    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Whole stream decoded but input left over, which means trailing bytes after the end, so
        // the asset is rejected.
        if (consumed != input.size()) return std::nullopt;
        return output;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The decoder wants more but all input was handed over, so the stream was cut short.
        if (consumed == input.size()) return std::nullopt;
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The piece was already drained into output above, so the next round gets a fresh
        // 4096-byte buffer.
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}


// Value of one hex digit in either case, or -1 so callers can reject the escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%HH" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      // "a%20b" becomes "a b"; "%2" at the end or "%zz" fails the test above and is copied byte by
      // byte.
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // The raw bytes pass through decode_utf8_lossy before being used as a lookup key.
  return decode_utf8_lossy(bytes);
}

// The request's path relative to the origin: no query or fragment, no trailing "/", decoded, no
// leading "/", and "index.html" when nothing is left.
std::string request_path(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view path;
  // A URL outside the origin leaves path empty, so it resolves to "index.html".
  if (url.starts_with(asset_origin)) path = url.substr(asset_origin.size());
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  if (decoded.empty()) return "index.html";
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  return decoded;
}

std::string as_key(std::string candidate) {
  // "index.html" becomes "/index.html"; a candidate already starting with "/" is kept as it is.
  if (!candidate.starts_with('/')) candidate.insert(0, 1, '/');
  return candidate;
}

// The table key that matched, which may differ from the request path, and its decompressed bytes.
struct Found {
  std::string key;
  std::string body;
};

// The file itself, then "<path>.html", "<path>/index.html" and at last the page.
std::optional<Found> find_asset(const std::string& path, const AssetSet& assets) {
  // For "settings" the keys tried are "/settings", "/settings.html", "/settings/index.html" and
  // then "/index.html"; the first one that decodes wins.
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    std::string key = as_key(candidate);
    if (auto body = get_asset(key, assets)) return Found{std::move(key), std::move(*body)};
  }
  return std::nullopt;
}

std::optional<std::string_view> mime_from_signature(std::string_view body) {
  static constexpr std::string_view png = "\x89PNG\r\n\x1A\n";
  static constexpr std::string_view webp_tag = "WEBP";
  if (body.starts_with(png)) return "image/png";
  if (body.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (body.starts_with("GIF87a") || body.starts_with("GIF89a")) return "image/gif";
  // A WEBP file needs at least 12 bytes, with the tag at offset 8 after the RIFF header.
  if (body.starts_with("RIFF") && body.size() >= 12 && body.substr(8, 4) == webp_tag) {
    return "image/webp";
  }
  if (body.starts_with(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (body.starts_with("wOFF")) return "font/woff";
  if (body.starts_with("wOF2")) return "font/woff2";

  std::string_view text = body;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Leading blanks are skipped; find_first_not_of returns npos on all-blank text, and the min
  // turns that into removing everything.
  text.remove_prefix(std::min(text.find_first_not_of(" \t\n\r\f"), text.size()));
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body"}) {
    // The tag must be followed by '>' or whitespace, so "<header" does not match "<head", while
    // "<HTML>" matches because case is ignored.
    if (starts_with_ignoring_ascii_case(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == '>' || text[tag.size()] == ' ' || text[tag.size()] == '\n' ||
         text[tag.size()] == '\t' || text[tag.size()] == '\r')) {
      return "text/html";
    }
  }
  return std::nullopt;
}

std::string_view mime_from_extension(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"html", "text/html"},      {"htm", "text/html"},        {"js", "text/javascript"},
      {"mjs", "text/javascript"}, {"css", "text/css"},         {"json", "application/json"},
      {"png", "image/png"},       {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},       {"webp", "image/webp"},      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},    {"woff", "font/woff"},       {"woff2", "font/woff2"},
      {"txt", "text/plain"},      {"wasm", "application/wasm"},
  };
  // With no '/', npos + 1 wraps to 0 and the whole path is the name. For "css/app.min.CSS" the
  // name is "app.min.CSS" and the extension "css".
  const std::string_view name = path.substr(path.find_last_of('/') + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos) {
    const std::string extension = ascii_lower(name.substr(dot + 1));
    for (const auto& [known, type] : types) {
      if (extension == known) return type;
    }
  }
  // A name without a dot, or with an extension not in the table, falls back here.
  return "application/octet-stream";
}

std::string_view mime_type(std::string_view path, std::string_view body) {
  // An ".svg" path is never sniffed, so its type always comes from the extension.
  if (!path.ends_with(".svg")) {
    if (auto sniffed = mime_from_signature(body)) return *sniffed;
  }
  return mime_from_extension(path);
}

std::optional<std::uint64_t> random_nonce() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<char*>(&value);
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked; the loop continues until all eight are filled.
  while (filled < sizeof value) {
    const ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
    if (got < 0) {
      // An interrupted call is retried; any other error gives up, so no nonce is made from partial
      // bytes.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  return value;
}

// Replaces each occurrence of `placeholder` in `page` by a fresh nonce and returns the nonces.
std::optional<std::vector<std::string>> fill_nonces(std::string& page,
                                                    std::string_view placeholder) {
  std::vector<std::string> nonces;
  for (std::size_t at = page.find(placeholder); at != std::string::npos;
       at = page.find(placeholder, at)) {
    const auto nonce = random_nonce();
    // One failed nonce fails the whole page, and the caller answers 500.
    if (!nonce) return std::nullopt;
    nonces.push_back(std::to_string(*nonce));
    page.replace(at, placeholder.size(), nonces.back());
    at += nonces.back().size();
  }
  return nonces;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// "default-src 'self'; img-src data:" gives two directives, each with a name and its sources.
// Empty segments, such as one after a trailing ';', produce none.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  // Using <= lets the last segment, the one after the final ';' or the whole text when there is
  // none, be parsed; the loop ends once start passes the end.
  while (start <= policy.size()) {
    const std::size_t end = std::min(policy.find(';', start), policy.size());
    std::vector<std::string> tokens;
    const std::string_view text = policy.substr(start, end - start);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t begin = text.find_first_not_of(" \t\n\r\f", at);
      if (begin == std::string_view::npos) break;
      const std::size_t finish = std::min(text.find_first_of(" \t\n\r\f", begin), text.size());
      tokens.emplace_back(text.substr(begin, finish - begin));
      at = finish;
    }
    if (!tokens.empty()) {
      directives.push_back({tokens.front(), {tokens.begin() + 1, tokens.end()}});
    }
    start = end + 1;
  }
  return directives;
}

std::string join_policy(const std::vector<Directive>& directives) {
  std::string policy;
  for (const Directive& directive : directives) {
    // Directives are separated by "; " and sources by single spaces, so the original whitespace is
    // not kept.
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    for (const std::string& source : directive.sources) policy += " " + source;
  }
  return policy;
}

void admit(std::vector<Directive>& directives, std::string_view name,
           const std::vector<std::string>& nonces, const std::vector<std::string_view>& digests) {
  // With nothing to admit, the directive is left as configured and not created.
  if (nonces.empty() && digests.empty()) return;
  // Names match without regard to case; when a name appears twice, only the first directive is
  // extended.
  auto directive = std::ranges::find_if(directives, [&](const Directive& d) {
    return equal_ignoring_ascii_case(d.name, name);
  });
  if (directive == directives.end()) {
    // Example: a policy of only "default-src 'self'" with nonce 123 gains "script-src 'self'
    // 'nonce-123'" followed by the digests.
    directives.push_back({std::string(name), {}});
    directive = std::prev(directives.end());
  }
  auto& sources = directive->sources;
  // The check is an exact text match, so 'self' is added at most once.
  if (std::ranges::find(sources, "'self'") == sources.end()) sources.emplace_back("'self'");
  for (const std::string& nonce : nonces) sources.push_back("'nonce-" + nonce + "'");
  for (std::string_view digest : digests) sources.emplace_back(digest);
}

AssetResponse missing_asset() {
  return AssetResponse{404, "The launcher's interface is missing from this build.", "text/plain",
                       std::nullopt};
}

}  // namespace

const AssetSet& embedded_asset_set() {
  // Function-local statics are built on the first call and shared afterwards; style digests and
  // per-page digests are empty for this build.
  static const std::string_view script_digests[] = {build::bridge_script_digest()};
  static const AssetSet assets{build::embedded_assets(), script_digests, {}, {},
                               build::content_security_policy};
  return assets;
}

std::optional<std::string> get_asset(std::string_view key, const AssetSet& assets) {
  // Linear search over the table by exact key.
  const auto entry =
      std::ranges::find_if(assets.table, [&](const AssetEntry& e) { return e.key == key; });
  if (entry == assets.table.end()) return std::nullopt;
  return brotli_decode(entry->compressed);
}

AssetDigests asset_digests(std::string_view key, const AssetSet& assets) {
  AssetDigests digests{{assets.script_digests.begin(), assets.script_digests.end()},
                       {assets.style_digests.begin(), assets.style_digests.end()}};
  // Every entry with this key adds to the global lists; several entries for one key all
  // contribute.
  for (const PageDigests& page : assets.page_digests) {
    if (page.key != key) continue;
    digests.script.insert(digests.script.end(), page.script.begin(), page.script.end());
    digests.style.insert(digests.style.end(), page.style.begin(), page.style.end());
  }
  return digests;
}

AssetResponse serve_asset(std::string_view request_url, const AssetSet& assets) {
  const std::string path = request_path(request_url);
  auto found = find_asset(path, assets);
  // Reached only when even "/index.html" is absent or fails to decode.
  if (!found) return missing_asset();

  std::string mime(mime_type(path, found->body));
  AssetResponse response{200, std::move(found->body), std::move(mime), std::nullopt};
  // Whether the policy and nonces apply depends on the matched key, not on the MIME type.
  if (!found->key.ends_with(".html")) return response;

  const AssetDigests digests = asset_digests(found->key, assets);
  // Script placeholders are filled before style ones, and both passes run before failure is
  // checked.
  auto script_nonces = fill_nonces(response.body, script_nonce_placeholder);
  auto style_nonces = fill_nonces(response.body, style_nonce_placeholder);
  // Without a random source no nonce can be trusted: refuse the page rather than weaken it.
  if (!script_nonces || !style_nonces) {
    return AssetResponse{500, "No random source for the page's nonces.", "text/plain",
                         std::nullopt};
  }
  // The configured policy is re-parsed on every HTML answer, so each answer gets its own nonces.
  std::vector<Directive> policy = parse_policy(assets.policy);
  admit(policy, "script-src", *script_nonces, digests.script);
  admit(policy, "style-src", *style_nonces, digests.style);
  response.content_security_policy = join_policy(policy);
  return response;
}

}  // namespace pellaro::platform
