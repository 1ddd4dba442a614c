// scripts/page-screenshot.sh, with which scripts/run.sh saves a picture of the launcher's first
// screen when there is no display: it waits for the page itself, not for the window around it,
// and says so when the page does not come. The launcher is started directly (not through the
// driver), as scripts/run.sh starts it, against the sample service on a port of its own.
#include <cstdlib>
#include <sstream>

#include "sample_session.h"

namespace pellaro::smoke {
namespace {

struct ScriptRun {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string err;
};

class PageScreenshotSmoke : public SmokeTest {
 protected:
  void SetUp() override {
    const char* source = std::getenv("PELLARO_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "PELLARO_SOURCE_DIR names the source tree (ctest sets it)";
    script_ = fs::path(source) / "scripts" / "page-screenshot.sh";
    data_dir_ = fs::temp_directory_path() / ("pellaro-page-shot-" + std::to_string(getpid()));
    fs::create_directories(data_dir_);
    start_display();
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    service_ = std::make_unique<SampleServiceProcess>(data_dir_ / "service");
    ASSERT_TRUE(wait_until([&] { return service_->ready(); })) << "the sample service did not answer";
  }

  void TearDown() override {
    launcher_.reset();
    service_.reset();
    SmokeTest::TearDown();
  }

  void start_launcher(const std::vector<std::string>& extra_args = {}) {
    std::vector<std::string> argv{host_program().string(), "--service-origin", service_->origin(), "--extra-root",
                                  service_->authority().string()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    launcher_ = std::make_unique<Child>(
        argv, std::vector<std::string>{"DISPLAY=" + display_, "XDG_DATA_HOME=" + data_dir_.string(),
                                       "ASAN_OPTIONS=detect_leaks=0", "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                                       "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"});
    ASSERT_TRUE(launcher_->started());
  }

  // Runs the script for the launcher with a bound of `seconds`; its picture goes to `shot`.
  ScriptRun take_screenshot(const fs::path& shot, int seconds) {
    const fs::path err = data_dir_ / "script-stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv{"bash", script_.string(), std::to_string(launcher_->pid()), shot.string(),
                                  std::to_string(seconds)};
    std::vector<std::string> env_text = environment_with({"DISPLAY=" + display_});
    auto args = pointers(argv);
    auto env = pointers(env_text);
    pid_t pid = -1;
    ScriptRun run;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.err = read_text(err);
    return run;
  }

  // How many pixels of the PNG `shot` have exactly the colour red, green, blue (0 to 255).
  int pixels_of_colour(const fs::path& shot, int red, int green, int blue) {
    std::istringstream lines(
        run_tool({"sh", "-c", "pngtopnm \"$0\" | pnmdepth 255 | ppmhist -noheader", shot.string()}, {}));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      int r = -1, g = -1, b = -1, luminance = 0, count = 0;
      if (fields >> r >> g >> b >> luminance >> count && r == red && g == green && b == blue) return count;
    }
    return 0;
  }

  bool window_shown() { return !x({"xdotool", "search", "--onlyvisible", "--name", "^Pellaro$"}).empty(); }

  fs::path script_;
  std::unique_ptr<SampleServiceProcess> service_;
  std::unique_ptr<Child> launcher_;
};

// Signed out, the first screen is the sign-in page: its button's amber face (#ffc107) is in the
// picture, drawn in full (a button still fading in has another colour). The window's frame and
// buttons alone have more colours than an empty screen, and are not the page.
TEST_F(PageScreenshotSmoke, ThePictureShowsTheSignInPage) {
  start_launcher();
  const fs::path folder = build_tests_dir().parent_path() / "smoke-screenshots";
  fs::create_directories(folder);
  const fs::path shot = folder / "run-first-screen.png";
  const ScriptRun run = take_screenshot(shot, 60);
  EXPECT_EQ(run.status, 0) << run.err;
  // At least most of the sign-in button's face, about 360 by 46 pixels.
  EXPECT_GT(pixels_of_colour(shot, 0xff, 0xc1, 0x07), 12000)
      << "the picture does not show the sign-in button: " << shot;
}

// A window whose page never comes (the launcher's own scheme holds the page back): the script
// says so and fails, and still leaves the picture it has.
TEST_F(PageScreenshotSmoke, AWindowWithoutItsPageIsReported) {
  start_launcher({"--hold-page-until", (data_dir_ / "never").string()});
  ASSERT_TRUE(wait_until([&] { return window_shown(); })) << "the window did not appear";
  const fs::path shot = data_dir_ / "shot.png";
  const ScriptRun run = take_screenshot(shot, 10);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("did not draw"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(shot));
}

// A launcher that updates itself starts the new version in its own process. The script notices
// that the process runs another program, says that the launcher restarted and stops at once
// (status 3) instead of waiting for a page that this program will never draw. The stand-in
// changes program two seconds after it starts, well after the script's first look.
TEST_F(PageScreenshotSmoke, ALauncherThatRestartsAsAnotherProgramIsReported) {
  launcher_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", "sleep 2; exec sleep 600"},
                                      std::vector<std::string>{});
  ASSERT_TRUE(launcher_->started());
  const fs::path shot = data_dir_ / "shot.png";
  const ScriptRun run = take_screenshot(shot, 60);
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("restarted"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(shot));
}

}  // namespace
}  // namespace pellaro::smoke
