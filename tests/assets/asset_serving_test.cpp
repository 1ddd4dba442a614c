// serve_asset and get_asset over tables made here: damaged streams, nonces, MIME sniffing and path
// decoding, which the embedded interface alone cannot show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "platform/shell/assets.h"

namespace pellaro::platform {
namespace {

// A valid Brotli stream holding `text` in one stored (uncompressed) meta-block: a 16-bit window,
// a header with the length, the bytes, then the empty last meta-block.
std::vector<std::uint8_t> brotli_stored(std::string_view text) {
  // The text length minus one is shifted into bits 4 to 19, below the bit set at 20, so text of 1
  // to 65536 bytes fits. For "hello": (5 − 1) << 4 = 64, OR 1 << 20 gives 1,048,640.
  const std::uint32_t header = ((static_cast<std::uint32_t>(text.size()) - 1) << 4) | (1u << 20);
  // Three header bytes, the text, and one closing byte. For "hello" that is 9 bytes.
  std::vector<std::uint8_t> stream(3 + text.size() + 1);
  // The low three bytes of the header, least significant first. For "hello": 0x40, 0x00, 0x10.
  stream[0] = static_cast<std::uint8_t>(header);
  stream[1] = static_cast<std::uint8_t>(header >> 8);
  stream[2] = static_cast<std::uint8_t>(header >> 16);
  std::ranges::copy(text, stream.begin() + 3);
  stream.back() = 0x03;
  return stream;
}

constexpr std::string_view page_text = "<!doctype html><html lang=\"en\"><title>Test</title></html>";
constexpr std::string_view digest = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
constexpr std::string_view policy = "default-src 'self'; style-src 'self' 'unsafe-inline'";

// A table of named streams with one global script digest and the policy above.
class Table {
 public:
  // Keys and streams are kept in parallel vectors at the same index.
  void add(std::string key, std::vector<std::uint8_t> stream) {
    streams_.push_back(std::move(stream));
    keys_.push_back(std::move(key));
  }
  void add_text(std::string key, std::string_view text) { add(std::move(key), brotli_stored(text)); }

  // Entries are rebuilt from every key and stream on each call, so streams added after an earlier
  // call are included. The returned reference is to a member, so the Table must outlive its use.
  const AssetSet& set() {
    entries_.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], streams_[i]});
    set_ = AssetSet{entries_, digests_, {}, {}, policy};
    return set_;
  }

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<std::uint8_t>> streams_;
  std::vector<AssetEntry> entries_;
  // A single global script digest, which every page's script-src is expected to carry.
  std::string_view digests_[1] = {digest};
  AssetSet set_;
};

// Prefixes the embedded asset origin, so serve_asset treats the URL as a request for one of the
// table's assets.
std::string url(std::string_view path) { return std::string(asset_origin) + std::string(path); }

TEST(AssetServing, StoredStreamHelperDecodes) {
  Table table;
  table.add_text("/a.txt", "hello");
  EXPECT_EQ(get_asset("/a.txt", table.set()), "hello");
}

struct Damage {
  const char* name;
  std::vector<std::uint8_t> (*damage)(std::vector<std::uint8_t>);
};

class DamagedStream : public ::testing::TestWithParam<Damage> {};

// A stream that fails to decode is treated like an unknown path. The request falls back to the
// page, with a 200, text/html and a policy.
TEST_P(DamagedStream, CountsAsMissingAndFallsThroughToThePage) {
  Table table;
  table.add_text("/index.html", page_text);
  table.add("/app.js", GetParam().damage(brotli_stored("console.log('app');")));

  EXPECT_FALSE(get_asset("/app.js", table.set()).has_value());
  const AssetResponse answer = serve_asset(url("/app.js"), table.set());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, page_text);
  EXPECT_EQ(answer.mime, "text/html");
  EXPECT_TRUE(answer.content_security_policy.has_value());
}

// When the page itself cannot be decoded there is nothing to fall back to, so the answer is a 404
// in text/plain with no policy. Assets that are intact are still served.
TEST_P(DamagedStream, OfThePageGivesTheMissingAssetAnswer) {
  Table table;
  table.add("/index.html", GetParam().damage(brotli_stored(page_text)));
  table.add_text("/app.js", "console.log('app');");

  const AssetResponse answer = serve_asset(url("/"), table.set());
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.mime, "text/plain");
  EXPECT_FALSE(answer.content_security_policy.has_value());
  EXPECT_EQ(serve_asset(url("/app.js"), table.set()).body, "console.log('app');");
}

// The damages are: cut to half its length, the closing byte dropped, no bytes at all, one extra
// byte after the end, and the first two bytes overwritten.
INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedStream,
    ::testing::Values(
        Damage{"CutShort", [](std::vector<std::uint8_t> s) { s.resize(s.size() / 2); return s; }},
        Damage{"LastMetaBlockMissing", [](std::vector<std::uint8_t> s) { s.pop_back(); return s; }},
        Damage{"Empty", [](std::vector<std::uint8_t>) { return std::vector<std::uint8_t>{}; }},
        Damage{"BytesAfterTheEnd", [](std::vector<std::uint8_t> s) { s.push_back(0); return s; }},
        // Nibble count "metadata" with a reserved bit set is invalid.
        Damage{"ReservedBitSet", [](std::vector<std::uint8_t> s) { s[0] = 0x3C; s[1] = 0xFF; return s; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AssetServing, DecodesStreamsLargerThanOnePiece) {
  std::string big;
  // Grows the text to at least 3 × 4096 + 17 = 12,305 bytes of comma-separated numbers, so the
  // body is not a round multiple of 4096.
  for (int i = 0; big.size() < 3 * 4096 + 17; ++i) big += std::to_string(i) + ",";
  Table table;
  table.add_text("/big.txt", big);
  EXPECT_EQ(get_asset("/big.txt", table.set()), big);
}

TEST(AssetServing, NoncePlaceholdersAreFilledAndAdmittedWithTheDigest) {
  Table table;
  table.add_text("/index.html",
                 "<!doctype html><script nonce=\"__PELLARO_SCRIPT_NONCE__\"></script>"
                 "<script nonce=\"__PELLARO_SCRIPT_NONCE__\"></script>"
                 "<style nonce=\"__PELLARO_STYLE_NONCE__\"></style>");
  // The same page is served twice to show that nonces are drawn anew for each response.
  const AssetResponse first = serve_asset(url("/"), table.set());
  const AssetResponse second = serve_asset(url("/"), table.set());

  const std::regex shape(
      "<!doctype html><script nonce=\"(\\d+)\"></script><script nonce=\"(\\d+)\"></script>"
      "<style nonce=\"(\\d+)\"></style>");
  std::smatch nonces;
  ASSERT_TRUE(std::regex_match(first.body, nonces, shape)) << first.body;
  // Each script placeholder gets its own nonce, even on the same page.
  EXPECT_NE(nonces[1], nonces[2]);
  // The style nonce is appended to the configured style-src. A new script-src is added with
  // 'self', both script nonces in page order, then the global digest.
  EXPECT_EQ(*first.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-" + nonces[3].str() +
                "'; script-src 'self' 'nonce-" + nonces[1].str() + "' 'nonce-" +
                nonces[2].str() + "' " + std::string(digest));
  EXPECT_NE(second.body, first.body);
  EXPECT_NE(second.content_security_policy, first.content_security_policy);
}

struct MimeCase {
  const char* name;
  std::string key;
  std::string body;
  std::string request;
  std::string mime;
};

class MimeType : public ::testing::TestWithParam<MimeCase> {};

// The asset is stored under key but requested by the request path, so folder and percent-decoding
// cases can differ between the two.
TEST_P(MimeType, SignatureFirstThenExtension) {
  const MimeCase& c = GetParam();
  Table table;
  table.add_text("/index.html", page_text);
  table.add_text(c.key, c.body);
  const AssetResponse answer = serve_asset(url(c.request), table.set());
  EXPECT_EQ(answer.body, c.body);
  EXPECT_EQ(answer.mime, c.mime);
}

// The length is given explicitly because the bytes contain NULs, where a C-string constructor
// would stop.
const std::string png_signature("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);

// Cases: PNG bytes win over a .txt name; HTML is sniffed despite leading whitespace and upper
// case; .svg is typed by extension without sniffing; extensions match case-insensitively; an
// unknown extension gives octet-stream; "/guide" serves "/guide/index.html"; %-escapes decode as
// UTF-8; each of the two undecodable bytes becomes the replacement sequence the key spells; and a
// "%" without two hex digits stays literal.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MimeType,
    ::testing::Values(
        MimeCase{"PngUnderTextName", "/logo.txt", png_signature, "/logo.txt", "image/png"},
        MimeCase{"HtmlUnderOtherName", "/about", " \n<HTML lang=en>", "/about", "text/html"},
        MimeCase{"SvgSkipsSniffing", "/icon.svg", "<html><svg/></html>", "/icon.svg",
                 "image/svg+xml"},
        MimeCase{"ScriptByExtension", "/a/b.mjs", "export {};", "/a/b.mjs", "text/javascript"},
        MimeCase{"UpperCaseExtension", "/STYLE.CSS", "a{}", "/STYLE.CSS", "text/css"},
        MimeCase{"UnknownExtension", "/data.bin", "plain bytes", "/data.bin",
                 "application/octet-stream"},
        MimeCase{"FolderPage", "/guide/index.html", "<!DOCTYPE html>", "/guide", "text/html"},
        MimeCase{"PercentDecodedUtf8", "/caf\xC3\xA9.txt", "menu", "/caf%C3%A9.txt",
                 "text/plain"},
        MimeCase{"InvalidUtf8Replaced", "/bad\xEF\xBF\xBD\xEF\xBF\xBD.txt", "odd",
                 "/bad%FF%C3.txt", "text/plain"},
        MimeCase{"LonePercentKept", "/100%.txt", "all", "/100%.txt", "text/plain"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AssetServing, PageWithoutPlaceholdersOrDigestsKeepsThePolicyAsConfigured) {
  const auto stream = brotli_stored(page_text);
  const AssetEntry entries[] = {{"/index.html", stream}};
  // Both digest lists are empty, and the page has no placeholders to fill.
  const AssetSet bare{entries, {}, {}, {}, policy};
  const AssetResponse answer = serve_asset(url("/"), bare);
  EXPECT_EQ(answer.content_security_policy, std::string(policy));
}

TEST(AssetServing, PageDigestsFollowTheGlobalOnesForTheirKeyOnly) {
  const auto stream = brotli_stored(page_text);
  const AssetEntry entries[] = {{"/index.html", stream}};
  const std::string_view global[] = {digest};
  const std::string_view own[] = {"'sha256-own'"};
  // The page's own list is given as both its script and its style digests.
  const PageDigests pages[] = {{"/index.html", own, own}};
  const AssetSet assets{entries, global, {}, pages, "default-src 'none'"};

  const AssetDigests page = asset_digests("/index.html", assets);
  // Page script digests come after the global ones. Page style digests stand alone, because no
  // global style digests are set.
  EXPECT_EQ(page.script, (std::vector<std::string_view>{digest, own[0]}));
  EXPECT_EQ(page.style, (std::vector<std::string_view>{own[0]}));
  EXPECT_EQ(asset_digests("/other.html", assets).script, (std::vector<std::string_view>{digest}));
  // script-src and then style-src are appended after the configured policy, each starting with
  // 'self'.
  EXPECT_EQ(serve_asset(url("/"), assets).content_security_policy,
            "default-src 'none'; script-src 'self' " + std::string(digest) +
                " 'sha256-own'; style-src 'self' 'sha256-own'");
}

}  // namespace
}  // namespace pellaro::platform
