// The library in the real launcher, against the sample service: signed in, the page lists both
// sample games with their pictures; Sample Quest is installed from its page at a low download
// limit while the bar moves, paused and resumed, started (a second start is refused while it
// runs) and uninstalled once it has ended. A screenshot of the page is saved at each step, in
// smoke-screenshots beside the test binaries, so that a person can look at them.
#include <algorithm>

#include "sample_session.h"

namespace pellaro::smoke {
namespace {

const std::string quest_card = "//button[contains(@class,'game-card')][.//span[normalize-space()='Sample Quest']]";
const std::string install_button = "//div[contains(@class,'game-hero')]//button[starts-with(normalize-space(),'Install')]";
const std::string pause_button = "//button[@title='Pause download']";
const std::string resume_button = "//button[@title='Resume download']";
const std::string play_button = "//button[normalize-space()='Play']";
// The last of them: the confirmation's own button once it is open.
const std::string uninstall_button = "(//button[normalize-space()='Uninstall'])[last()]";

class LibrarySmoke : public SampleServiceSmoke {
 protected:
  // What the library and game pages show.
  json library_state() {
    return run_async(R"(const text = (selector) => document.querySelector(selector)?.textContent ?? null;
      const bar = document.querySelector('.game-hero [role=progressbar]');
      arguments[0]({
        titles: [...document.querySelectorAll('.game-card-title')].map((title) => title.textContent),
        pictures: [...document.querySelectorAll('img.artwork')].map((image) => image.complete && image.naturalWidth > 0),
        share: bar?.getAttribute('aria-valuenow') ?? null,
        phase: text('.game-hero .progress-labels span'),
        action: text('.game-hero .hero-actions > button'),
        toast: text('[role=status]')}))");
  }

  template <class Shows>
  json wait_for_library(Shows shows, std::chrono::steady_clock::duration timeout = start_timeout) {
    json state;
    wait_until(
        [&] {
          state = library_state();
          return state.is_object() && !state.contains("driver_error") && shows(state);
        },
        timeout);
    return state;
  }

  static int share(const json& state) { return state["share"].is_string() ? std::stoi(state["share"].get<std::string>()) : -1; }
  static bool action_is(const json& state, std::string_view text) {
    return state["action"].is_string() && state["action"].get<std::string>().starts_with(text);
  }

  // The page as the web view draws it, saved as smoke-screenshots/<name>.png.
  void screenshot(const std::string& name) {
    const fs::path folder = build_tests_dir().parent_path() / "smoke-screenshots";
    fs::create_directories(folder);
    auto answer = driver_->Get("/session/" + session_ + "/screenshot");
    ASSERT_TRUE(answer && answer->status == 200) << name;
    const json shot = json::parse(answer->body, nullptr, false);
    ASSERT_TRUE(shot.contains("value") && shot["value"].is_string()) << name;
    const fs::path encoded = root_ / (name + ".b64");
    std::ofstream(encoded) << shot["value"].get<std::string>();
    run_tool({"sh", "-c", "base64 -d \"$0\" > \"$1\"", encoded.string(), (folder / (name + ".png")).string()}, {});
    EXPECT_GT(fs::file_size(folder / (name + ".png")), 0u) << name;
  }
};

TEST_F(LibrarySmoke, InstallsPausesResumesStartsAndUninstallsASampleGameFromItsPage) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  json state = wait_for_library([](const json& s) {
    return s["titles"].size() == 2 && !s["pictures"].empty() &&
           std::all_of(s["pictures"].begin(), s["pictures"].end(), [](const json& shown) { return shown == true; });
  });
  ASSERT_EQ(state["titles"], json::array({"Sample Sprint", "Sample Quest"})) << state.dump();
  ASSERT_EQ(state["pictures"].size(), 3u) << "the featured picture and both covers: " << state.dump();
  screenshot("library");

  // About 2 MB/s, so that the download of Sample Quest lasts a few seconds.
  ASSERT_EQ(invoke("settings_set_download_limit", {{"mbps", 16}})["ok"], true);
  ASSERT_TRUE(click(quest_card));
  ASSERT_TRUE(wait_until([&] { return click(install_button); }));
  state = wait_for_library([](const json& s) { return s["phase"] == "Downloading" && share(s) > 0; });
  const int first_share = share(state);
  ASSERT_GT(first_share, 0) << state.dump();
  state = wait_for_library([&](const json& s) { return share(s) > first_share || action_is(s, "Play"); });
  EXPECT_GT(share(state), first_share) << "the bar did not move: " << state.dump();
  screenshot("downloading");

  ASSERT_TRUE(click(pause_button));
  state = wait_for_library([](const json& s) { return s["phase"] == "Paused"; });
  ASSERT_EQ(state["phase"], "Paused") << state.dump();
  screenshot("paused");
  ASSERT_TRUE(click(resume_button));
  state = wait_for_library([](const json& s) { return action_is(s, "Play"); }, 180s);
  ASSERT_TRUE(action_is(state, "Play")) << state.dump();
  EXPECT_EQ(state["toast"], "Sample Quest is ready to play.") << state.dump();
  screenshot("installed");

  // The sample game runs for half a minute; a second start meanwhile is refused with a toast.
  ASSERT_TRUE(click(play_button));
  state = wait_for_library([&](const json&) {
    click(play_button);
    const json now = library_state();
    return now.is_object() && now["toast"] == "This game is already running.";
  });
  EXPECT_EQ(library_state()["toast"], "This game is already running.");
  screenshot("running");

  // Uninstalling waits for the game to end: until then the native side refuses it.
  bool uninstalled = wait_until(
      [&] {
        click(uninstall_button);
        return action_is(library_state(), "Install");
      },
      120s);
  state = library_state();
  ASSERT_TRUE(uninstalled) << state.dump();
  EXPECT_EQ(state["toast"], "Sample Quest was uninstalled.") << state.dump();
  screenshot("uninstalled");
}

}  // namespace
}  // namespace pellaro::smoke
