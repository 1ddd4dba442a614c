#include "app/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "app/app.h"
#include "platform/paths.h"
#include "platform/shell/headless.h"
#include "support/recording_opener.h"

namespace pellaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The launcher's own table driven through the headless shell, as the page would drive it.
class CoreCommandsTest : public ::testing::Test {
 protected:
  // Removes the whole temporary tree, including any settings.json a test wrote.
  ~CoreCommandsTest() override { fs::remove_all(dir); }

  // Sync commands are answered before the handler returns: no waiting.
  Answer run(const std::string& name, const std::string& args = "{}") {
    // run requires exactly one answer as soon as invoke returns, then reads it with a zero wait. A
    // missing answer becomes a failing placeholder, so the comparison fails instead of throwing.
    auto id = shell.invoke(name, args);
    EXPECT_EQ(shell.answer_count(id), 1u) << name << " was not answered synchronously";
    return shell.wait_answer(id, 0ms).value_or(Answer{false, "<no answer>"});
  }

  std::string settings_file() {
    std::ifstream in(dir / "data" / "settings.json", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static fs::path make_dir() {
    std::string pattern = (fs::temp_directory_path() / "pellaro-commands-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the string's own buffer and creates the folder, so the
    // returned path is the created one.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  fs::path dir = make_dir();
  platform::FixedDataDir data_dir{dir / "data"};
  testing::RecordingOpener opener;
  App app{PlatformLayers{.data_dir = &data_dir, .opener = &opener}, ServiceConfig{"https://pellaro.test", ""}};
  Library& library = app.library();
  platform::HeadlessShell shell{app.call_handler()};
};

TEST_F(CoreCommandsTest, AppInfoAnswersPlatformVersionAndWebsite) {
  EXPECT_EQ(run("app_info"),
            (Answer{true, R"({"platform":"macos","version":"1.0.9","website":"https://pellaro.test"})"}));
}

TEST_F(CoreCommandsTest, OpenWebsiteOpensThePathOnTheOriginAndAnswersNull) {
  // A successful open_website answers the JSON value null.
  EXPECT_EQ(run("open_website", R"({"path":"/terms"})"), (Answer{true, "null"}));
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://pellaro.test/terms"});

  opener.failure = "Launcher xdg-open https://pellaro.test/apps failed with 3";
  // The opener's message is passed through unchanged under the "browser" code.
  EXPECT_EQ(run("open_website", R"({"path":"/apps"})"),
            (Answer{false, R"({"code":"browser","message":"Launcher xdg-open https://pellaro.test/apps failed with 3"})"}));
}

TEST_F(CoreCommandsTest, OpenWebsiteWithoutPathIsRefusedByTheShell) {
  // The shell refuses a call that lacks a required key before the command runs, so the opener is
  // never reached.
  EXPECT_EQ(run("open_website", "{}"),
            (Answer{false, refusal_json("command open_website missing required key path")}));
  EXPECT_TRUE(opener.opened.empty());
}

TEST_F(CoreCommandsTest, SetLimitWritesTheFileSetsTheLimiterAndGetReadsItBack) {
  EXPECT_EQ(run("settings_get"), (Answer{true, R"({"download_limit_mbps":0})"}));
  EXPECT_EQ(run("settings_set_download_limit", R"({"mbps":20})"),
            (Answer{true, R"({"download_limit_mbps":20})"}));
  // Megabits are turned into bytes per second at 125,000 per Mbps, so 20 gives 2,500,000.
  EXPECT_EQ(library.throttle.bytes_per_second(), 20u * 125'000u);
  // The file is pretty-printed with a two-space indent and has no trailing newline.
  EXPECT_EQ(settings_file(), "{\n  \"download_limit_mbps\": 20\n}");
  EXPECT_EQ(run("settings_get"), (Answer{true, R"({"download_limit_mbps":20})"}));
}

TEST_F(CoreCommandsTest, LimitArgumentsOutsideU32AreRefusedAndTooHighOnesFailInTheCommand) {
  struct Case {
    const char* args;
    Answer answer;
  };
  // A negative or fractional value fails argument decoding, which answers with a shell refusal.
  // 20000 decodes as a u32 and reaches the command, which refuses anything above 10000 with an
  // "invalid" error.
  const Case cases[] = {
      {R"({"mbps":-1})", {false, refusal_json("invalid args `mbps` for command `settings_set_download_limit`: "
                                              "invalid value: integer `-1`, expected u32")}},
      {R"({"mbps":1.5})", {false, refusal_json("invalid args `mbps` for command `settings_set_download_limit`: "
                                               "invalid type: floating point `1.5`, expected u32")}},
      {R"({"mbps":20000})", {false, R"({"code":"invalid","message":"Choose a limit up to 10000 Mbps."})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run("settings_set_download_limit", c.args), c.answer);
  }
  // None of the refused calls changed the limiter or created the settings file.
  EXPECT_EQ(library.throttle.bytes_per_second(), 0u);
  EXPECT_FALSE(fs::exists(dir / "data" / "settings.json"));
}

}  // namespace
}  // namespace pellaro
