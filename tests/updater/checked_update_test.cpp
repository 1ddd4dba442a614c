/*
 * Checks the validation of an offered update against the server origin. is_file_name_safe admits
 * only ASCII letters, digits, dash, dot and underscore. check_update resolves the download url
 * against the origin and answers a CheckedUpdate. It answers bad_update when the url leaves the
 * origin, when the digest is not 64 hex digits, or when the version is empty or unsafe.
 */
#include "updater/checked_update.h"

#include <gtest/gtest.h>

#include <string>

namespace pellaro {
namespace {

// The port is not the scheme's default, so naming the same host on 443 counts as another origin.
const std::string origin = "https://pellaro.example:8443";
// 64 lower-case hex digits, a well-formed SHA-256 digest.
const std::string digest(64, 'a');

TEST(FileNameSafeTest, LettersDigitsDashDotUnderscoreOnly) {
  struct Case {
    std::string text;
    bool safe;
  };
  // The empty text passes here, though check_update still rejects an empty version. The NUL case
  // is built with its length so the byte after the NUL is kept.
  const Case cases[] = {
      {"", true},          {"1.2.3-beta_1", true}, {"AZaz09", true}, {"a/b", false}, {"a b", false},
      {"1.0\\x", false},   {"é", false},           {"1:0", false},   {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_file_name_safe(c.text), c.safe) << c.text;
}

// Each row changes one field of a good update; bad rows answer bad_update.
TEST(CheckUpdateTest, ValidationTable) {
  struct Case {
    const char* name;
    AvailableUpdate update;
    std::optional<std::string> resolved;  // the url to download; none: bad_update
  };
  // Relative urls, with or without a leading slash and with a query, are joined to the origin;
  // absolute ones must match its scheme, host and port.
  const Case cases[] = {
      {"relative path on the origin", {"1.2.0", "/d/P.dmg", digest, 5}, origin + "/d/P.dmg"},
      {"path without slash", {"1.2.0", "d/P.dmg?x=1", digest, 5}, origin + "/d/P.dmg?x=1"},
      {"absolute on the origin", {"1.2.0", origin + "/P.dmg", digest, 5}, origin + "/P.dmg"},
      {"the host on its default port", {"1.2.0", "https://pellaro.example:443/P.dmg", digest, 5}, std::nullopt},
      {"other host", {"1.2.0", "https://cdn.example:8443/P.dmg", digest, 5}, std::nullopt},
      {"other port", {"1.2.0", "https://pellaro.example:9443/P.dmg", digest, 5}, std::nullopt},
      {"other scheme", {"1.2.0", "http://pellaro.example:8443/P.dmg", digest, 5}, std::nullopt},
      {"scheme-relative to another host", {"1.2.0", "//cdn.example/P.dmg", digest, 5}, std::nullopt},
      {"unparsable", {"1.2.0", "https://[::1/P.dmg", digest, 5}, std::nullopt},
      {"upper-case digest", {"1.2.0", "/P.dmg", std::string(64, 'F'), 5}, origin + "/P.dmg"},
      {"63 digits", {"1.2.0", "/P.dmg", std::string(63, 'a'), 5}, std::nullopt},
      {"65 digits", {"1.2.0", "/P.dmg", std::string(65, 'a'), 5}, std::nullopt},
      {"letter beyond f", {"1.2.0", "/P.dmg", std::string(63, 'a') + "g", 5}, std::nullopt},
      {"pre-release version", {"1.2.3-beta_1", "/P.dmg", digest, 5}, origin + "/P.dmg"},
      {"version with slash", {"a/b", "/P.dmg", digest, 5}, std::nullopt},
      {"version with space", {"a b", "/P.dmg", digest, 5}, std::nullopt},
      {"empty version", {"", "/P.dmg", digest, 5}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto checked = check_update(c.update, origin);
    if (c.resolved) {
      ASSERT_TRUE(checked.ok()) << c.name;
      // A passing update keeps its digest, version and size as given; only the url is resolved.
      EXPECT_EQ(*checked, (CheckedUpdate{*c.resolved, c.update.sha256, c.update.version, c.update.size})) << c.name;
    } else {
      ASSERT_FALSE(checked.ok()) << c.name;
      EXPECT_EQ(checked.error(), make_error("bad_update", "This update is misconfigured on Pellaro. Please try again later."))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace pellaro
