// scripts/page-screenshot.sh, with which scripts/run.sh saves a picture of the launcher's first
// screen when there is no display: it waits for the page itself, not for the window around it,
// and says so when the page does not come. The launcher is started directly (not through the
// driver), as scripts/run.sh starts it, against the sample service on a port of its own.
#include <algorithm>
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

  // Starts the script for the launcher with a bound of `seconds`; its picture goes to `shot`.
  std::unique_ptr<Child> start_screenshot(const fs::path& shot, int seconds) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, script_err().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> overrides{"DISPLAY=" + display_};
    if (!path_.empty()) overrides.push_back("PATH=" + path_);
    auto script = std::make_unique<Child>(
        std::vector<std::string>{"bash", script_.string(), std::to_string(launcher_->pid()), shot.string(),
                                 std::to_string(seconds)},
        overrides, &actions);
    posix_spawn_file_actions_destroy(&actions);
    return script;
  }

  ScriptRun finish_screenshot(Child& script) {
    ScriptRun run;
    run.status = script.wait();
    run.err = read_text(script_err());
    return run;
  }

  // Runs the script to its end.
  ScriptRun take_screenshot(const fs::path& shot, int seconds) {
    auto script = start_screenshot(shot, seconds);
    return finish_screenshot(*script);
  }

  fs::path script_err() const { return data_dir_ / "script-stderr"; }

  // Puts ahead of the real xwd on the script's PATH one that counts its calls and fails those
  // from `first_failing` (counted from 1) up to `last_failing` (0: all from the first failing one
  // on; a `first_failing` of 0: none), after writing part of a dump, as a read cut short does.
  void count_reads_of_the_screen(int first_failing = 0, int last_failing = 0) {
    std::string real = run_tool({"sh", "-c", "command -v xwd"}, {});
    real = real.substr(0, real.find('\n'));
    const fs::path bin = data_dir_ / "bin";
    fs::create_directories(bin);
    std::ofstream xwd(bin / "xwd");
    // The count is renamed into place, so that the test never reads it half written.
    const std::string calls = xwd_calls_file().string();
    xwd << "#!/bin/sh\n"
        << "n=$(($(cat '" << calls << "' 2>/dev/null || echo 0) + 1))\n"
        << "echo $n >'" << calls << ".new' && mv -f '" << calls << ".new' '" << calls << "'\n";
    if (first_failing > 0) {
      xwd << "if [ $n -ge " << first_failing << " ] && { [ " << last_failing << " -eq 0 ] || [ $n -le "
          << last_failing << " ]; }; then\n"
          << "  printf 'XWD'; echo 'X Error of failed request:  BadColor' >&2; exit 1\n"
          << "fi\n";
    }
    xwd << "exec '" << real << "' \"$@\"\n";
    xwd.close();
    fs::permissions(bin / "xwd", fs::perms::owner_all);
    path_ = bin.string() + ":" + std::getenv("PATH");
  }

  fs::path xwd_calls_file() const { return data_dir_ / "xwd-calls"; }
  int xwd_calls() { return std::atoi(read_text(xwd_calls_file()).c_str()); }

  // Waits until the script has begun `reads` more reads of the screen than it had begun now, so
  // that everything it checks before a read has been checked since; false when it ended first.
  bool script_reads_again(const Child& script, int reads) {
    const int target = xwd_calls() + reads;
    return wait_until([&] { return xwd_calls() >= target || script.ended(); }) && xwd_calls() >= target;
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
  std::string path_;  // PATH for the script; empty: this process's own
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

// A launcher that updates itself starts the new version in its own process, and the old
// program's windows vanish with it. The script notices that the process runs another program and
// says that the launcher restarted (status 3). Its picture shows what the new program drew once
// that program showed a window and the screen held still, never the old program's window; when
// the new program shows no window, the bare screen is no picture of it and nothing is saved.
// Here the old program shows a red window until the test lets it become the new program, once
// the script has read the screen with that window; the new program shows a blue window, or none,
// and goes on only once the script has seen the restart and the test lets it, so that nothing
// depends on how fast the script reads the screen.
struct Restart {
  const char* name;
  std::string new_program;  // for sh -c, in the old program's process; it may wait for the file "$1"
  int seconds;              // the script's bound, with room for the reads the test waits for
  const char* says;         // on standard error
  int blue_pixels;          // at least this many in the picture: the new program's window; 0: no picture
};

void PrintTo(const Restart& c, std::ostream* out) { *out << c.name; }

class PageScreenshotRestart : public PageScreenshotSmoke, public ::testing::WithParamInterface<Restart> {
 protected:
  fs::path program_of_launcher() {
    std::error_code ignored;
    return fs::read_symlink("/proc/" + std::to_string(launcher_->pid()) + "/exe", ignored);
  }
};

TEST_P(PageScreenshotRestart, ALauncherThatRestartsAsAnotherProgramIsReported) {
  const Restart& c = GetParam();
  const fs::path restart = data_dir_ / "restart";
  const fs::path go_on = data_dir_ / "go-on";
  const std::string old_program =
      "xmessage -bg red -geometry 400x300+100+100 old & "
      "until [ -e \"$1\" ]; do sleep 0.1; done; kill $!; wait $!; exec sh -c \"$0\" new \"$2\"";
  launcher_ = std::make_unique<Child>(
      std::vector<std::string>{"bash", "-c", old_program, c.new_program, restart.string(), go_on.string()},
      std::vector<std::string>{"DISPLAY=" + display_});
  ASSERT_TRUE(launcher_->started());
  ASSERT_TRUE(wait_until([&] { return !x({"xdotool", "search", "--onlyvisible", "--class", "Xmessage"}).empty(); }))
      << "the old program's window did not appear";
  const fs::path old_program_file = program_of_launcher();
  count_reads_of_the_screen();
  const fs::path shot = data_dir_ / "shot.png";
  auto script = start_screenshot(shot, c.seconds);
  ASSERT_TRUE(script->started());

  // A second read begins once the first, with the red window, is done.
  ASSERT_TRUE(script_reads_again(*script, 2)) << read_text(script_err());
  std::ofstream(restart).close();
  ASSERT_TRUE(wait_until([&] { return program_of_launcher() != old_program_file; }))
      << "the old program did not restart";
  // The script looks at the launcher's process before each read: the second read from now
  // follows a look taken after the restart.
  ASSERT_TRUE(script_reads_again(*script, 2)) << read_text(script_err());
  std::ofstream(go_on).close();

  const ScriptRun run = finish_screenshot(*script);
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("restarted"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  if (c.blue_pixels > 0) {
    ASSERT_TRUE(fs::exists(shot)) << run.err;
    EXPECT_EQ(pixels_of_colour(shot, 0xff, 0, 0), 0) << "the picture shows the old program's window: " << shot;
    EXPECT_GE(pixels_of_colour(shot, 0, 0, 0xff), c.blue_pixels) << "no window of the new program: " << shot;
  } else {
    EXPECT_FALSE(fs::exists(shot)) << "a picture without the new program's window was saved";
    EXPECT_NE(run.err.find("No picture was taken"), std::string::npos) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    NewPrograms, PageScreenshotRestart,
    ::testing::Values(
        Restart{"ShowsAWindowLater",
                "until [ -e \"$1\" ]; do sleep 0.1; done; exec xmessage -bg blue -geometry 400x300+700+400 new", 60,
                "the picture shows that program's window", 100000},
        Restart{"ShowsNoWindow", "exec sleep 600", 15, "showed no window within 15 s", 0},
        Restart{"EndsWithoutAWindow", "until [ -e \"$1\" ]; do sleep 0.1; done", 60, "ended before it showed a window",
                0}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads of the screen that fail, as they do while windows vanish or when the display goes away,
// through an xwd ahead of the real one on PATH that fails some of its calls (after writing part of
// a dump, as a read cut short does). A failed read is no picture yet: the script goes on, and the
// picture in place is either a whole one of this run or, when no read succeeded, the file that
// was there before, untouched.
struct FailingReads {
  const char* name;
  int first_failing;  // the calls of xwd that fail, counted from 1 ...
  int last_failing;   // ... up to this one; 0: all calls from the first failing one on
  int seconds;        // the script's bound
  int status;
  const char* says;   // on standard error; empty: nothing in particular
  bool new_picture;   // a whole picture of this run replaced the old file; else the old file stays
  bool sign_in_page;  // the picture shows the sign-in page
};

void PrintTo(const FailingReads& c, std::ostream* out) { *out << c.name; }

class PageScreenshotReads : public PageScreenshotSmoke, public ::testing::WithParamInterface<FailingReads> {
 protected:
  // Whether `file` is a whole PNG picture, as a viewer reads it.
  bool whole_png(const fs::path& file) {
    return run_tool({"sh", "-c", "pngtopnm \"$0\" >/dev/null 2>&1 && echo whole", file.string()}, {}) == "whole\n";
  }
};

TEST_P(PageScreenshotReads, AFailedReadOfTheScreenIsNoPictureYet) {
  const FailingReads& c = GetParam();
  start_launcher();
  const fs::path folder = data_dir_ / "shots";
  fs::create_directories(folder);
  const fs::path shot = folder / "shot.png";
  const std::string old_picture = "the picture of an earlier run";
  std::ofstream(shot) << old_picture;
  count_reads_of_the_screen(c.first_failing, c.last_failing);
  const ScriptRun run = take_screenshot(shot, c.seconds);
  EXPECT_EQ(run.status, c.status) << run.err;
  if (*c.says) {
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // The failing calls were made: the script read the screen through the fake xwd.
  EXPECT_GE(xwd_calls(), std::max(c.first_failing, c.last_failing));
  if (c.new_picture) {
    EXPECT_TRUE(whole_png(shot)) << read_text(shot).substr(0, 100);
  } else {
    EXPECT_EQ(read_text(shot), old_picture);
  }
  if (c.sign_in_page) {
    EXPECT_GT(pixels_of_colour(shot, 0xff, 0xc1, 0x07), 12000) << shot;
  }
  // Nothing half written is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, PageScreenshotReads,
    ::testing::Values(
        FailingReads{"FailingWhileTheWindowComes", 1, 3, 60, 0, "", true, true},
        FailingReads{"FailingFromTheStart", 1, 0, 5, 4, "No picture was taken", false, false},
        FailingReads{"FailingOnceTheDisplayGoes", 3, 0, 5, 1, "could not be read", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellaro::smoke
