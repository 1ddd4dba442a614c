// The library in the real launcher, against the sample service: signed in, the page lists both
// sample games with their pictures; Sample Quest is installed from its page at a low download
// limit while the bar moves, paused and resumed, started (a second start is refused while it
// runs) and uninstalled once it has ended. Once the service publishes Sample Quest's next build,
// the library updates it file by file, and its page verifies it and repairs a damaged file. A
// screenshot of the page is saved at each step, in smoke-screenshots beside the test binaries,
// so that a person can look at them.
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "sample_session.h"

namespace pellaro::smoke {
namespace {

const std::string quest_card = "//button[contains(@class,'game-card')][.//span[normalize-space()='Sample Quest']]";
const std::string sprint_card = "//button[contains(@class,'game-card')][.//span[normalize-space()='Sample Sprint']]";
const std::string install_button = "//div[contains(@class,'game-hero')]//button[starts-with(normalize-space(),'Install')]";
const std::string pause_button = "//button[@title='Pause download']";
const std::string resume_button = "//button[@title='Resume download']";
const std::string play_button = "//button[normalize-space()='Play']";
// The last of them: the confirmation's own button once it is open.
const std::string uninstall_button = "(//button[normalize-space()='Uninstall'])[last()]";
const std::string back_button = "//button[contains(@class,'back-button')]";
const std::string refresh_button = "//button[normalize-space()='Refresh']";
const std::string verify_button = "//button[normalize-space()='Verify files']";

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

  // Every text the toast shows from now on, in order, kept in the page: a toast lasts a few
  // seconds, which a busy machine may let pass between two looks.
  void record_toasts() {
    run_async(R"(window.seenToasts = [];
      const look = () => {
        const text = document.querySelector('[role=status]')?.textContent;
        if (text && window.seenToasts.at(-1) !== text) window.seenToasts.push(text);
      };
      new MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});
      arguments[0](null);)");
  }

  bool toast_seen(const std::string& text) {
    const json seen = run_async("arguments[0](window.seenToasts ?? [])");
    return seen.is_array() && std::find(seen.begin(), seen.end(), json(text)) != seen.end();
  }

  fs::path game_folder(const std::string& slug) const { return data_dir_ / "com.pellaro.launcher" / "games" / slug; }

  static int share(const json& state) { return state["share"].is_string() ? std::stoi(state["share"].get<std::string>()) : -1; }
  static bool action_is(const json& state, std::string_view text) {
    return state["action"].is_string() && state["action"].get<std::string>().starts_with(text);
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
  save_screenshot("library");

  // Sample Sprint's page is shorter than the window: the column shows no scroll bar, and the hero
  // reaches the window's right edge.
  ASSERT_TRUE(click(sprint_card));
  json hero;
  wait_until([&] {
    hero = run_async(R"(const hero = document.querySelector('.game-hero');
      const column = document.querySelector('.content');
      arguments[0](hero && {right: hero.getBoundingClientRect().right, window: window.innerWidth,
                            scrolls: column.scrollHeight > column.clientHeight}))");
    return hero.is_object() && hero.contains("right");
  });
  EXPECT_EQ(hero, json({{"right", 1280}, {"window", 1280}, {"scrolls", false}})) << hero.dump();
  save_screenshot("game-short");
  ASSERT_TRUE(click(back_button));

  // About 2 MB/s, so that the download of Sample Quest lasts a few seconds.
  ASSERT_EQ(invoke("settings_set_download_limit", {{"mbps", 16}})["ok"], true);
  ASSERT_TRUE(click(quest_card));
  ASSERT_TRUE(wait_until([&] { return click(install_button); }));
  state = wait_for_library([](const json& s) { return s["phase"] == "Downloading" && share(s) > 0; });
  const int first_share = share(state);
  ASSERT_GT(first_share, 0) << state.dump();
  state = wait_for_library([&](const json& s) { return share(s) > first_share || action_is(s, "Play"); });
  EXPECT_GT(share(state), first_share) << "the bar did not move: " << state.dump();
  save_screenshot("downloading");

  ASSERT_TRUE(click(pause_button));
  state = wait_for_library([](const json& s) { return s["phase"] == "Paused"; });
  ASSERT_EQ(state["phase"], "Paused") << state.dump();
  save_screenshot("paused");
  ASSERT_TRUE(click(resume_button));
  state = wait_for_library([](const json& s) { return action_is(s, "Play"); }, 180s);
  ASSERT_TRUE(action_is(state, "Play")) << state.dump();
  EXPECT_EQ(state["toast"], "Sample Quest is ready to play.") << state.dump();
  save_screenshot("installed");

  // The sample game runs for half a minute; a second start meanwhile is refused with a toast.
  ASSERT_TRUE(click(play_button));
  state = wait_for_library([&](const json&) {
    click(play_button);
    const json now = library_state();
    return now.is_object() && now["toast"] == "This game is already running.";
  });
  EXPECT_EQ(library_state()["toast"], "This game is already running.");
  save_screenshot("running");

  // Uninstalling waits for the game to end: until then the native side refuses it. The
  // confirmation's Uninstall takes a click only once its box has stood still for half a second;
  // a click that lands while the accepted uninstall still runs is refused, and its toast may follow
  // the one of the uninstall: the toasts are kept as they come.
  ASSERT_TRUE(click(uninstall_button));
  ASSERT_TRUE(wait_until([&] { return run_async("arguments[0](!!document.querySelector('.uninstall-confirm'))") == true; }));
  save_screenshot("uninstall-confirmation");
  record_toasts();
  bool uninstalled = wait_until(
      [&] {
        click(uninstall_button);
        return action_is(library_state(), "Install");
      },
      120s);
  state = library_state();
  ASSERT_TRUE(uninstalled) << state.dump();
  EXPECT_TRUE(wait_until([&] { return toast_seen("Sample Quest was uninstalled."); }))
      << run_async("arguments[0](window.seenToasts)").dump();
  save_screenshot("uninstalled");
}

// The request log's downloads of `path`: the bytes of every answer added up.
std::uint64_t bytes_served(const fs::path& log, const std::string& path) {
  const std::regex line("GET " + path + R"( -> 20[06], (\d+) bytes)");
  std::uint64_t total = 0;
  std::istringstream lines(read_text(log));
  std::smatch match;
  for (std::string text; std::getline(lines, text);)
    if (std::regex_search(text, match, line)) total += std::stoull(match[1]);
  return total;
}

// The size of a game's archive as the service announced it when it started.
std::uint64_t archive_size(const fs::path& log, const std::string& slug, const std::string& version) {
  std::smatch match;
  const std::string text = read_text(log);
  const std::regex line("game: +" + slug + " " + version + R"(, (\d+) bytes)");
  return std::regex_search(text, match, line) ? std::stoull(match[1]) : 0;
}

struct FileIdentity {
  ino_t inode = 0;
  timespec modified{};
  bool operator==(const FileIdentity& other) const {
    return inode == other.inode && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

FileIdentity identity_of(const fs::path& file) {
  struct stat status {};
  if (stat(file.c_str(), &status) != 0) return {};
  return {status.st_ino, status.st_mtim};
}

TEST_F(LibrarySmoke, UpdatesToTheNextBuildFileByFileThenVerifiesAndRepairsIt) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  json state = wait_for_library([](const json& s) { return s["titles"].size() == 2; });
  ASSERT_EQ(state["titles"].size(), 2u) << state.dump();
  ASSERT_TRUE(click(quest_card));
  ASSERT_TRUE(wait_until([&] { return click(install_button); }));
  state = wait_for_library([](const json& s) { return action_is(s, "Play"); }, 180s);
  ASSERT_TRUE(action_is(state, "Play")) << state.dump();

  const fs::path game = game_folder("sample-quest");
  const fs::path unchanged = game / "assets" / "region-05.pak";
  const FileIdentity before = identity_of(unchanged);
  ASSERT_NE(before.inode, 0u) << unchanged;
  ASSERT_TRUE(fs::exists(game / "assets" / "region-16.pak"));

  // The service publishes the next build; the library finds it on its next refresh and updates
  // the game by itself, slowly enough at first that the bar can be seen.
  service_->restart({"--quest-build", "2"});
  ASSERT_TRUE(wait_until([&] { return service_->ready(); })) << "the sample service did not come back";
  ASSERT_EQ(invoke("settings_set_download_limit", {{"mbps", 2}})["ok"], true);
  record_toasts();
  ASSERT_TRUE(click(back_button));
  // A refresh on a connection that the restart closed may fail once: the next one goes through.
  ASSERT_TRUE(wait_until([&] {
    click(refresh_button);
    return toast_seen("Updating Sample Quest to 2.2.0…");
  })) << "no update started";
  ASSERT_TRUE(click(quest_card));
  state = wait_for_library([](const json& s) { return s["phase"] == "Downloading" && share(s) > 0; });
  ASSERT_EQ(state["phase"], "Downloading") << state.dump();
  save_screenshot("update-downloading");
  ASSERT_EQ(invoke("settings_set_download_limit", {{"mbps", 0}})["ok"], true);
  state = wait_for_library([](const json& s) { return action_is(s, "Play"); }, 180s);
  ASSERT_TRUE(action_is(state, "Play")) << state.dump();
  EXPECT_TRUE(toast_seen("Sample Quest is ready to play."));
  save_screenshot("updated");

  // Only what changed was fetched: the archive is mostly its sixteen assets of equal size, of
  // which two changed, so one more asset fetched would pass three sixteenths. The files that
  // stayed the same were not touched.
  const json installed = invoke("games_installed");
  EXPECT_EQ(installed["value"]["sample-quest"]["version"], "2.2.0") << installed.dump();
  const std::uint64_t archive = archive_size(service_->request_log(), "sample-quest", "2.2.0");
  const std::uint64_t fetched = bytes_served(service_->request_log(), "/files/sample-quest-2.2.0.zip");
  ASSERT_GT(archive, 0u);
  EXPECT_GT(fetched, 0u);
  EXPECT_LT(fetched, archive * 3 / 16) << "fetched " << fetched << " of " << archive << " bytes";
  EXPECT_NE(read_text(game / "start.sh").find("second build"), std::string::npos);
  EXPECT_TRUE(fs::exists(game / "assets" / "news.txt"));
  EXPECT_FALSE(fs::exists(game / "assets" / "region-16.pak"));
  EXPECT_EQ(identity_of(unchanged), before) << "an unchanged file was written again";

  // Verification from the page: all is well, then a damaged file is fetched again.
  const auto files = std::to_string(std::count_if(fs::recursive_directory_iterator(game), {},
                                                  [](const fs::directory_entry& e) { return e.is_regular_file(); }));
  ASSERT_TRUE(click(verify_button));
  ASSERT_TRUE(wait_until([&] { return toast_seen("All " + files + " files of Sample Quest are OK."); }, 180s))
      << run_async("arguments[0](window.seenToasts)").dump();
  save_screenshot("verified");

  const std::string good = read_text(unchanged);
  {
    std::fstream damage(unchanged, std::ios::in | std::ios::out | std::ios::binary);
    damage.seekp(1000);
    damage << "damaged";
  }
  ASSERT_NE(read_text(unchanged), good);
  ASSERT_TRUE(click(verify_button));
  ASSERT_TRUE(wait_until([&] { return toast_seen("Sample Quest: 1 of " + files + " files were repaired."); }, 180s))
      << run_async("arguments[0](window.seenToasts)").dump();
  EXPECT_TRUE(read_text(unchanged) == good) << "the damaged file was not restored";
  state = wait_for_library([](const json& s) { return action_is(s, "Play"); });
  EXPECT_TRUE(action_is(state, "Play")) << state.dump();
  save_screenshot("repaired");
}

}  // namespace
}  // namespace pellaro::smoke
