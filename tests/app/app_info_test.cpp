/*
 * Checks that app_info reports platform, build version and the configured origin as one exact JSON
 * string, and that open_website resolves a path against the service origin before handing it to
 * the opener. A result is opened only when it keeps the origin's scheme, host and port. Refusals
 * come back as the "invalid" error with nothing opened. An opener failure comes back as "browser"
 * with the URL still recorded. RecordingOpener's opened list is the evidence in each case.
 */
#include "app/app_info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "build_config.h"
#include "support/recording_opener.h"

namespace pellaro {
namespace {

constexpr std::string_view kOrigin = "https://pellaro.com";

TEST(AppInfo, AnswersPlatformVersionAndWebsiteInKeyOrder) {
  // The comparison is on the exact serialized text, so key order, spacing and the build version
  // string all have to match.
  EXPECT_EQ(serialize_app_info(app_info(kOrigin)),
            R"({"platform":"macos","version":")" + std::string(build::version) +
                R"(","website":"https://pellaro.com"})");
  // The website is whatever origin the launcher was configured with.
  EXPECT_EQ(app_info("https://127.0.0.1:8443").website, "https://127.0.0.1:8443");
}

struct WebsiteCase {
  std::string_view path;
  std::optional<std::string_view> opened;  // none: refused with "Invalid link."
};

TEST(OpenWebsite, OpensPathsOnTheServiceOriginOnly) {
  const WebsiteCase cases[] = {
      {"/terms", "https://pellaro.com/terms"},
      {"terms", "https://pellaro.com/terms"},
      {"/account/settings", "https://pellaro.com/account/settings"},
      {"/legal-review", "https://pellaro.com/legal-review"},
      {"/games/a b", "https://pellaro.com/games/a%20b"},
      {"/a/../privacy?x=1#top", "https://pellaro.com/privacy?x=1#top"},
      {"https://pellaro.com/games/alpha", "https://pellaro.com/games/alpha"},
      {"https://pellaro.com:443/apps", "https://pellaro.com/apps"},
      {"//pellaro.com/signup", "https://pellaro.com/signup"},
      {"", "https://pellaro.com/"},
      {"https://store.example/games/alpha", std::nullopt},
      {"//evil.example/x", std::nullopt},
      {"\\\\evil.example", std::nullopt},
      {"http://pellaro.com/terms", std::nullopt},
      {"https://pellaro.com:8443/terms", std::nullopt},
      {"https://pellaro.com@evil.example/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"https://pellaro.com:99999/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh opener for each case keeps its opened list down to this case's URL, or empty on a
    // refusal.
    testing::RecordingOpener opener;
    auto result = open_website(kOrigin, opener, c.path);
    if (c.opened) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(opener.opened, std::vector<std::string>{std::string(*c.opened)});
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), make_error("invalid", "Invalid link."));
      EXPECT_TRUE(opener.opened.empty());
    }
  }
}

TEST(OpenWebsite, RefusesEverythingWhenTheOriginDoesNotParse) {
  testing::RecordingOpener opener;
  // With an origin that does not parse, even a plain relative path is refused.
  auto result = open_website("not an origin", opener, "/terms");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), make_error("invalid", "Invalid link."));
  EXPECT_TRUE(opener.opened.empty());
}

TEST(OpenWebsite, FollowsAnOriginWithItsOwnPort) {
  testing::RecordingOpener opener;
  ASSERT_TRUE(open_website("https://127.0.0.1:8443", opener, "/terms").ok());
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://127.0.0.1:8443/terms"});
  // The same host without the configured port 8443 is a different origin, so this is refused.
  EXPECT_FALSE(open_website("https://127.0.0.1:8443", opener, "https://127.0.0.1/terms").ok());
}

TEST(OpenWebsite, ReportsTheOpenersFailureAsBrowser) {
  testing::RecordingOpener opener;
  opener.failure = "Launcher \"xdg-open\" \"https://pellaro.com/terms\" failed with exit status: 3";
  auto result = open_website(kOrigin, opener, "/terms");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), make_error("browser", *opener.failure));
  // The failed launch still appears in opened, so the URL was built and handed over before the
  // opener reported its error.
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://pellaro.com/terms"});
}

}  // namespace
}  // namespace pellaro
