#include "core/url.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace pellaro::url {
namespace {

constexpr std::string_view kOrigin = "https://pellaro.com";

struct ParseCase {
  std::string_view input;
  std::optional<std::string_view> base;  // none: parsed on its own
  std::optional<std::string_view> href;  // none: refused
  bool on_service_origin;
};

// References joined onto bases (mostly the service origin), and URLs parsed on their own.
const std::vector<ParseCase> kCases = {
    // Links the interface passes, and look-alikes that must not count as the service.
    {"/terms", kOrigin, "https://pellaro.com/terms", true},
    {"terms", kOrigin, "https://pellaro.com/terms", true},
    {"/account/settings", kOrigin, "https://pellaro.com/account/settings", true},
    {"", kOrigin, "https://pellaro.com/", true},
    {"//evil.example/x", kOrigin, "https://evil.example/x", false},
    {"https://evil.example", kOrigin, "https://evil.example/", false},
    {"https://pellaro.com:443/x", kOrigin, "https://pellaro.com/x", true},
    {"https://pellaro.com:0443", kOrigin, "https://pellaro.com/", true},
    {"http://pellaro.com/x", kOrigin, "http://pellaro.com/x", false},
    {"HTTP://PELLARO.COM:80/", kOrigin, "http://pellaro.com/", false},
    {"ws://pellaro.com/", kOrigin, "ws://pellaro.com/", false},
    {"https://pellaro.com:8443/", kOrigin, "https://pellaro.com:8443/", false},
    {"HTTPS://PELLARO.COM/X", kOrigin, "https://pellaro.com/X", true},
    {"//pellaro.com/x", kOrigin, "https://pellaro.com/x", true},
    {"https:terms", kOrigin, "https://pellaro.com/terms", true},
    {"https:\\\\pellaro.com\\x", kOrigin, "https://pellaro.com/x", true},
    {"\\\\evil.example", kOrigin, "https://evil.example/", false},
    {"/\\evil.example/", kOrigin, "https://evil.example/", false},
    {"https://pellaro.com.evil.example/", kOrigin, "https://pellaro.com.evil.example/", false},
    {"https://pellaro.com./", kOrigin, "https://pellaro.com./", false},
    {"https://pellaro.com@evil.example/", kOrigin, "https://pellaro.com@evil.example/", false},
    {"https://user:pa ss@pellaro.com/", kOrigin, "https://user:pa%20ss@pellaro.com/", true},
    {"https://pell%61ro.com/", kOrigin, "https://pellaro.com/", true},
    {"file:///etc/passwd", kOrigin, "file:///etc/passwd", false},
    {"javascript:alert(1)", kOrigin, "javascript:alert(1)", false},
    {"mailto:x@pellaro.com", kOrigin, "mailto:x@pellaro.com", false},
    {"data:text/html,<b>hi</b>", kOrigin, "data:text/html,<b>hi</b>", false},
    // Queries, fragments, dot segments and white space.
    {"?q=1", kOrigin, "https://pellaro.com/?q=1", true},
    {"#f", kOrigin, "https://pellaro.com/#f", true},
    {"/x?", kOrigin, "https://pellaro.com/x?", true},
    {"/x#", kOrigin, "https://pellaro.com/x#", true},
    {"/a/../b", kOrigin, "https://pellaro.com/b", true},
    {"/../../../b", kOrigin, "https://pellaro.com/b", true},
    {"/a/./b/.", kOrigin, "https://pellaro.com/a/b/", true},
    {"/a/%2e%2E/b/%2e", kOrigin, "https://pellaro.com/b/", true},
    {"/a\\..\\..\\b", kOrigin, "https://pellaro.com/b", true},
    {" /terms ", kOrigin, "https://pellaro.com/terms", true},
    {"\t/te\trms\n", kOrigin, "https://pellaro.com/terms", true},
    {"ht\ntps://evi\tl.example/", kOrigin, "https://evil.example/", false},
    // Percent-encoding of path, query and fragment.
    {"a b", kOrigin, "https://pellaro.com/a%20b", true},
    {"/a?b c#d e", kOrigin, "https://pellaro.com/a?b%20c#d%20e", true},
    {"/'\"<>`{}^|?'\"<>`{}#'\"<>`{}", kOrigin,
     "https://pellaro.com/'%22%3C%3E%60%7B%7D^|?%27%22%3C%3E`{}#'%22%3C%3E%60{}", true},
    {"/\xC3\xBC?\xC3\xBC#\xC3\xBC", kOrigin, "https://pellaro.com/%C3%BC?%C3%BC#%C3%BC", true},
    {"/100%/%41", kOrigin, "https://pellaro.com/100%/%41", true},
    // Hosts and ports.
    {"https://", kOrigin, std::nullopt, false},
    {"https://pellaro.com:99999/", kOrigin, std::nullopt, false},
    {"https://pellaro.com:12a/", kOrigin, std::nullopt, false},
    {"https://pel laro.com/", kOrigin, std::nullopt, false},
    {"https://a<b/", kOrigin, std::nullopt, false},
    {"https://a%00b/", kOrigin, std::nullopt, false},
    {"https://user@/", kOrigin, std::nullopt, false},
    {"http://pellaro.com:/x", std::nullopt, "http://pellaro.com/x", false},
    {"http://0x7f.1/", std::nullopt, "http://127.0.0.1/", false},
    {"http://2130706433/", std::nullopt, "http://127.0.0.1/", false},
    {"http://0300.0250.1.1/", std::nullopt, "http://192.168.1.1/", false},
    {"http://4294967296/", std::nullopt, std::nullopt, false},
    {"http://1.2.3.4.5/", std::nullopt, std::nullopt, false},
    {"http://foo.09/", std::nullopt, std::nullopt, false},
    {"http://1.2.3.4./", std::nullopt, "http://1.2.3.4/", false},
    {"http://[::1]:80/", std::nullopt, "http://[::1]/", false},
    {"http://[0:0:1:0:0:0:0:1]/", std::nullopt, "http://[0:0:1::1]/", false},
    {"http://[1:0:0:2::3:0]/", std::nullopt, "http://[1::2:0:0:3:0]/", false},
    {"http://[::FFFF:192.168.0.1]/", std::nullopt, "http://[::ffff:c0a8:1]/", false},
    {"http://[1::2::3]/", std::nullopt, std::nullopt, false},
    {"http://[::1/", std::nullopt, std::nullopt, false},
    {"http://[::1.2.3]/", std::nullopt, std::nullopt, false},
    {"https://127.0.0.1:8443/x", std::nullopt, "https://127.0.0.1:8443/x", false},
    // Other schemes, and references against bases that are not the service.
    {"not a url", std::nullopt, std::nullopt, false},
    {"foo", std::nullopt, std::nullopt, false},
    {"Foo://Host/a/../b", std::nullopt, "foo://Host/b", false},
    {"foo://h/a b?c d", std::nullopt, "foo://h/a%20b?c%20d", false},
    {"foo:/.//x", std::nullopt, "foo:/.//x", false},
    {"../c", "foo://h/a/b", "foo://h/c", false},
    {"#f", "mailto:x@y", "mailto:x@y#f", false},
    {"y", "mailto:x@y", std::nullopt, false},
    {"file://localhost/etc/x", std::nullopt, "file:///etc/x", false},
    {"file://server/share", std::nullopt, "file://server/share", false},
    {"/d", "file:///C:/a/b", "file:///C:/d", false},
    {"..\\..\\..", "file:///C:/a/b", "file:///C:/", false},
    {"file:c|/x", std::nullopt, "file:///c:/x", false},
    {"blob:https://pellaro.com/x", std::nullopt, "blob:https://pellaro.com/x", false},
};

std::string describe(const ParseCase& c) {
  return "input \"" + std::string(c.input) + "\" base " +
         (c.base ? "\"" + std::string(*c.base) + "\"" : std::string("none"));
}

std::optional<Url> parse_case(const ParseCase& c) {
  if (!c.base) return parse(c.input);
  auto base = parse(*c.base);
  if (!base) return std::nullopt;
  return parse(c.input, &*base);
}

TEST(UrlParse, JoinsAndSerialisesReferences) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(describe(c));
    auto url = parse_case(c);
    ASSERT_EQ(url.has_value(), c.href.has_value());
    if (!url) continue;
    EXPECT_EQ(url->href(), *c.href);
    EXPECT_EQ(is_service_origin(*url, kOrigin), c.on_service_origin);
    EXPECT_EQ(is_service_origin(url->href(), kOrigin), c.on_service_origin);
    // The serialisation reads back as itself.
    auto reparsed = parse(url->href());
    ASSERT_TRUE(reparsed.has_value());
    EXPECT_EQ(reparsed->href(), url->href());
  }
}

TEST(UrlParse, KeepsComponentsApart) {
  auto url = parse("HTTPS://us%65r:p@ss@Pellaro.COM:8443/a/b?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->host, "pellaro.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(url->origin(), "https://pellaro.com:8443");

  auto opaque = parse("mailto:someone@example.com?subject=hi");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->opaque_path);
  EXPECT_FALSE(opaque->host.has_value());
  EXPECT_EQ(opaque->path, "someone@example.com");
  EXPECT_EQ(opaque->query, "subject=hi");
  EXPECT_EQ(opaque->origin(), "null");
}

// International host names need a mapping this parser leaves out on purpose; they are refused,
// which for the origin rule gives the same answer as the mapped name would (not the service).
TEST(UrlParse, RefusesHostsThatNeedInternationalNameProcessing) {
  for (std::string_view input : {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/",
                                 "https://pell%C3%A1ro.com/"}) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(parse(input).has_value());
    EXPECT_FALSE(is_service_origin(input, kOrigin));
  }
}

struct OriginCase {
  std::string_view url;
  std::string_view origin;
  bool same;
};

TEST(UrlOrigin, ComparesSchemeHostAndEffectivePort) {
  const OriginCase cases[] = {
      {"https://pellaro.com:443/x?y#z", "https://pellaro.com", true},
      {"https://anyone:secret@pellaro.com/", "https://pellaro.com", true},
      {"https://pellaro.com/", "https://pellaro.com:443", true},
      {"http://pellaro.com/", "https://pellaro.com", false},
      {"https://www.pellaro.com/", "https://pellaro.com", false},
      {"https://pellaro.com:8443/", "https://pellaro.com", false},
      {"http://127.0.0.1:8443/a", "http://127.0.0.1:8443", true},
      {"http://127.0.0.1:8444/a", "http://127.0.0.1:8443", false},
      {"http://localhost/", "http://localhost:80", true},
      {"ws://h:80/", "ws://h", true},
      {"wss://h:443/", "wss://h", true},
      {"ftp://h:21/", "ftp://h", true},
      {"foo://h/x", "foo://h", true},
      {"foo://h:1/x", "foo://h", false},
      {"foo://h/x", "foo:/x", false},       // one host, one none
      {"mailto:a", "mailto:b", true},      // no host and no port on either side
      {"garbage", "https://pellaro.com", false},
      {"https://pellaro.com/", "not an origin", false},
      {"https://pellaro.com/", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " against " + std::string(c.origin));
    EXPECT_EQ(is_service_origin(c.url, c.origin), c.same);
  }
}

TEST(UrlOrigin, TakesTheDefaultPortWhereNoneIsWritten) {
  // A URL built by hand may carry its scheme's default port explicitly.
  Url explicit_port;
  explicit_port.scheme = "https";
  explicit_port.host = "pellaro.com";
  explicit_port.port = 443;
  explicit_port.path = "/";
  auto origin = parse(kOrigin);
  ASSERT_TRUE(origin);
  EXPECT_TRUE(same_origin(explicit_port, *origin));
  explicit_port.port = 80;
  EXPECT_FALSE(same_origin(explicit_port, *origin));
}

// --- The same cases through Node's own URL parser. ---

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "url-cases-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs `node script cases answers`; the exit status, or a description of why it could not run.
std::optional<std::string> run_node(const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {"node"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, "node", nullptr, nullptr, argv.data(), environ); rc != 0)
    return "node cannot be started: " + std::string(strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return "waiting for node failed";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "node failed with status " + std::to_string(status);
  return std::nullopt;
}

TEST(UrlParse, AgreesWithNodeUrlOnEveryCase) {
  const char* source_dir = std::getenv("PELLARO_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr) << "PELLARO_SOURCE_DIR names the source tree (ctest sets it)";
  auto script = std::filesystem::path(source_dir) / "tests/core/url_cases.mjs";
  ASSERT_TRUE(std::filesystem::exists(script)) << script;
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());

  nlohmann::json cases = nlohmann::json::array();
  for (const auto& c : kCases)
    cases.push_back({{"input", c.input}, {"base", c.base ? nlohmann::json(*c.base) : nullptr}});
  auto cases_path = scratch.path() / "cases.json";
  auto answers_path = scratch.path() / "answers.json";
  std::ofstream(cases_path) << cases.dump();

  auto failure = run_node({script.string(), cases_path.string(), answers_path.string()});
  ASSERT_FALSE(failure.has_value()) << *failure;
  std::ifstream answers_file(answers_path);
  auto answers = nlohmann::json::parse(answers_file);
  ASSERT_EQ(answers.size(), kCases.size());

  for (std::size_t i = 0; i < kCases.size(); ++i) {
    SCOPED_TRACE(describe(kCases[i]));
    const auto& node = answers[i];
    auto ours = parse_case(kCases[i]);
    ASSERT_EQ(ours.has_value(), node.at("ok").get<bool>());
    if (!ours) continue;
    EXPECT_EQ(ours->href(), node.at("href").get<std::string>());
    EXPECT_EQ(ours->origin(), node.at("origin").get<std::string>());
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", node.at("port").get<std::string>());
  }
}

}  // namespace
}  // namespace pellaro::url
