// The interface as this build embeds it: the table against the interface's own build output, and
// what serve_asset answers for the requests the window makes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "platform/shell/assets.h"

namespace pellaro::platform {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so the bytes match the embedded copy exactly.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the interface's build, by key ("/" + its path in the build).
std::map<std::string, std::string> built_files() {
  std::map<std::string, std::string> files;
  const fs::path root(build::interface_build_dir);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      // Keys use forward slashes relative to the build root, e.g. a file "assets/x.js" becomes
      // "/assets/x.js".
      files["/" + fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
    }
  }
  return files;
}

// The one embedded key ending in `suffix` (the build's names carry a content hash).
std::string key_ending(std::string_view suffix) {
  std::string found;
  for (const AssetEntry& entry : build::embedded_assets()) {
    if (entry.key.ends_with(suffix)) {
      // Fails the test on a second match but keeps the later key. If nothing matches, it returns
      // an empty string after the failure below.
      EXPECT_TRUE(found.empty()) << "two keys end in " << suffix;
      found = entry.key;
    }
  }
  EXPECT_FALSE(found.empty()) << "no key ends in " << suffix;
  return found;
}

std::map<std::string, std::string> directives(std::string_view policy) {
  std::map<std::string, std::string> parsed;
  std::istringstream in{std::string(policy)};
  // Splits on ';', trims leading spaces and maps the directive name to the text after its first
  // space. A name with no sources maps to "". For example, "default-src 'self'; connect-src ipc:"
  // gives {"default-src": "'self'", "connect-src": "ipc:"}.
  for (std::string directive; std::getline(in, directive, ';');) {
    directive.erase(0, directive.find_first_not_of(' '));
    const auto space = directive.find(' ');
    parsed[directive.substr(0, space)] =
        space == std::string::npos ? "" : directive.substr(space + 1);
  }
  return parsed;
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr), 1);
  unsigned char base64[64] = {};
  // A 32-byte SHA-256 encodes to 44 Base64 characters plus a NUL, which fits the 64-byte buffer.
  // With "'sha256-" and the closing quote the source is 53 characters.
  EVP_EncodeBlock(base64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
}

TEST(EmbeddedAssets, TableHoldsExactlyTheBuiltFilesDecompressedToTheirBytes) {
  const auto files = built_files();
  // The interface build is expected to produce exactly four files, and the table must hold the
  // same number.
  ASSERT_EQ(files.size(), 4u);
  ASSERT_EQ(build::embedded_assets().size(), files.size());
  for (const auto& [key, bytes] : files) {
    SCOPED_TRACE(key);
    const auto asset = get_asset(key);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->size(), bytes.size());
    EXPECT_TRUE(*asset == bytes);
  }
}

TEST(EmbeddedAssets, LookupIsByExactKey) {
  const std::string page = "/index.html";
  // Lookup does no normalization: a missing leading slash, different case, a trailing slash or a
  // page name without extension all miss.
  for (const std::string& key : {std::string("index.html"), std::string("/INDEX.HTML"),
                                 std::string("/index.html/"), std::string("/library")}) {
    EXPECT_FALSE(get_asset(key).has_value()) << key;
  }
  EXPECT_TRUE(get_asset(page).has_value());
}

enum class Served { page, script, stylesheet, logo };

struct ServeCase {
  const char* name;
  Served expected;
  std::string url;
};

class ServeEmbedded : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeEmbedded, AnswersTheFileWithItsTypeAndPolicyOnlyOnThePage) {
  const ServeCase& request = GetParam();
  // Static, so key_ending runs once for the whole parameterized suite.
  static const std::map<Served, std::pair<std::string, std::string>> files = {
      {Served::page, {"/index.html", "text/html"}},
      {Served::script, {key_ending(".js"), "text/javascript"}},
      {Served::stylesheet, {key_ending(".css"), "text/css"}},
      {Served::logo, {key_ending(".png"), "image/png"}},
  };
  const auto& [key, mime] = files.at(request.expected);

  const AssetResponse answer = serve_asset(request.url);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.mime, mime);
  EXPECT_TRUE(answer.body == *get_asset(key));
  // Only the page answer carries a policy.
  EXPECT_EQ(answer.content_security_policy.has_value(), request.expected == Served::page);
}

std::string origin_and(std::string_view rest) { return std::string(asset_origin) + std::string(rest); }

// Empty or unknown paths and any other origin all get the page, even when the path names the
// script. Query and fragment are stripped. "%2F" decodes to a slash: substr(8) drops the key's
// first eight characters, which the request spells with "%2F". A trailing slash after a file still
// serves that file.
INSTANTIATE_TEST_SUITE_P(
    Requests, ServeEmbedded,
    ::testing::Values(
        ServeCase{"OriginAlone", Served::page, origin_and("")},
        ServeCase{"OriginWithSlash", Served::page, origin_and("/")},
        ServeCase{"PageByName", Served::page, origin_and("/index.html")},
        ServeCase{"IndexWithoutExtension", Served::page, origin_and("/index")},
        ServeCase{"PathNamingNoFile", Served::page, origin_and("/library")},
        ServeCase{"NestedPathNamingNoFile", Served::page, origin_and("/games/nebula/")},
        ServeCase{"OtherOrigin", Served::page, "https://example.com" + key_ending(".js")},
        ServeCase{"ScriptWithQueryAndFragment", Served::script,
                  origin_and(key_ending(".js") + "?v=2&x=/y#section")},
        ServeCase{"ScriptPercentEncoded", Served::script,
                  origin_and("/assets%2F" + key_ending(".js").substr(8))},
        ServeCase{"Stylesheet", Served::stylesheet, origin_and(key_ending(".css"))},
        ServeCase{"LogoWithTrailingSlash", Served::logo, origin_and(key_ending(".png") + "/")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EmbeddedAssets, PagePolicyAddsScriptSrcWithTheBridgeDigestAndKeepsTheRest) {
  const auto first = serve_asset(origin_and("/"));
  ASSERT_TRUE(first.content_security_policy.has_value());
  const auto served = directives(*first.content_security_policy);
  const auto configured = directives(content_security_policy);

  const std::string digest(build::bridge_script_digest());
  // 53 = 8 for "'sha256-" + 44 Base64 characters + 1 closing quote.
  EXPECT_EQ(digest.size(), 53u);
  EXPECT_EQ(digest, sha256_source(build::bridge_script()));
  EXPECT_EQ(served.at("script-src"), "'self' " + digest);
  // The built page's policy carries no nonces, only the digest.
  EXPECT_EQ(first.content_security_policy->find("nonce"), std::string::npos);

  ASSERT_FALSE(configured.contains("script-src"));
  // Exactly one directive is added, and every configured directive is carried over unchanged.
  EXPECT_EQ(served.size(), configured.size() + 1);
  for (const auto& [name, sources] : configured) {
    EXPECT_EQ(served.at(name), sources) << name;
  }
  EXPECT_EQ(served.at("style-src"), "'self' 'unsafe-inline'");

  const auto second = serve_asset(origin_and("/settings"));
  // Without nonces, the policy is identical across responses and paths.
  EXPECT_EQ(second.content_security_policy, first.content_security_policy);
}

TEST(EmbeddedAssets, ConfiguredPolicyConfinesConnectionsToTheBridge) {
  const auto configured = directives(content_security_policy);
  EXPECT_EQ(configured.at("default-src"), "'self'");
  EXPECT_EQ(configured.at("connect-src"), "ipc: http://ipc.localhost");
  EXPECT_EQ(configured.at("img-src"), "'self' data: https: http://localhost");
}

// The page and the script key get the same single global bridge digest, and neither has any style
// digests.
TEST(EmbeddedAssets, DigestsAreTheGlobalBridgeDigestForEveryKey) {
  for (const std::string& key : {std::string("/index.html"), key_ending(".js")}) {
    const AssetDigests digests = asset_digests(key);
    ASSERT_EQ(digests.script.size(), 1u) << key;
    EXPECT_EQ(digests.script.front(), build::bridge_script_digest());
    EXPECT_TRUE(digests.style.empty());
  }
}

}  // namespace
}  // namespace pellaro::platform
