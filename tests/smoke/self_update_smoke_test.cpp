// The launcher's own update in the real window, against the sample service that offers a newer
// launcher: the launcher runs from an application bundle laid out as on macOS, the gate shows
// the update's progress while the installer downloads, the bundle is replaced from the installer
// (a SquashFS image that the launcher mounts with squashfuse) and the launcher restarts in place
// as the new version, the sample service's stand-in, which says its version on its output and
// in a window of its own.
#include <dirent.h>

#include <algorithm>
#include <optional>

#include "sample_session.h"

namespace pellaro::smoke {
namespace {

const std::string offered_version = "9.9.9";
const std::string new_version_says = "Pellaro 9.9.9: installed by the sample service's launcher update.";

// Why FUSE file systems cannot be mounted here, if they cannot: a tool is missing, or a small
// SquashFS image does not mount with squashfuse.
std::optional<std::string> fuse_unavailable(const fs::path& folder) {
  const std::string tools = run_tool(
      {"sh", "-c", "for t in mksquashfs squashfuse; do command -v $t >/dev/null || echo $t; done; "
                   "command -v fusermount3 >/dev/null || command -v fusermount >/dev/null || echo fusermount3"},
      {});
  if (!tools.empty()) return "missing tools: " + tools;
  if (access("/dev/fuse", R_OK | W_OK) != 0) return std::string("/dev/fuse cannot be opened");
  const std::string read = run_tool(
      {"sh", "-c",
       "cd \"$0\" && mkdir -p content mount && echo mounted > content/probe && "
       "mksquashfs content probe.img -quiet -noappend -no-progress >/dev/null && squashfuse probe.img mount && "
       "cat mount/probe; fusermount3 -u mount 2>/dev/null || fusermount -u mount 2>/dev/null",
       folder.string()},
      {});
  if (read != "mounted\n") return std::string("squashfuse could not mount a probe image");
  return std::nullopt;
}

// The processes whose executable lies in `folder` (a removed one included).
std::vector<pid_t> processes_running_from(const fs::path& folder) {
  std::vector<pid_t> found;
  DIR* processes = opendir("/proc");
  for (const dirent* entry; processes && (entry = readdir(processes));) {
    std::error_code error;
    const fs::path exe = fs::read_symlink(fs::path("/proc") / entry->d_name / "exe", error);
    if (!error && exe.string().starts_with(folder.string() + "/")) found.push_back(std::atoi(entry->d_name));
  }
  if (processes) closedir(processes);
  return found;
}

// A process's command line with its arguments separated by spaces.
std::string command_line(pid_t pid) {
  std::string text = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

class SelfUpdateSmoke : public SampleServiceSmoke {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pellaro-update-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    if (auto reason = fuse_unavailable(folder_))
      GTEST_SKIP() << "The self-update needs FUSE file systems, which cannot be mounted here: " << *reason;

    service_options_ = {"--offer-update", offered_version, "--hold-update-until", release_file().string()};
    driver_output_ = folder_ / "launcher-output.txt";
    // The update's work folder.
    fs::create_directories(folder_ / "tmp");
    driver_env_ = {"TMPDIR=" + (folder_ / "tmp").string()};
    SampleServiceSmoke::SetUp();

    // The launcher in a bundle: the smoke host linked (or copied) in as its program.
    fs::create_directories(bundle() / "Contents" / "MacOS");
    std::error_code error;
    fs::create_hard_link(build_tests_dir() / "pellaro-smoke-host", program(), error);
    if (error) fs::copy_file(build_tests_dir() / "pellaro-smoke-host", program());
    host_program_ = program();
  }

  void TearDown() override {
    // The restarted launcher is no longer the driver's browser: it is ended here, by its id.
    if (restarted_ > 0) kill(restarted_, SIGTERM);
    SampleServiceSmoke::TearDown();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path bundle() const { return folder_ / "Pellaro.app"; }
  fs::path program() const { return bundle() / "Contents" / "MacOS" / "pellaro"; }
  fs::path release_file() const { return folder_ / "release-installer"; }

  // What the gate shows.
  json gate_state() {
    return run_async(R"(const text = (selector) => document.querySelector(selector)?.textContent ?? null;
      arguments[0]({
        heading: text('.gate-heading'),
        phase: text('.update-progress .progress-labels span'),
        share: document.querySelector('.update-progress [role=progressbar]')?.getAttribute('aria-valuenow') ?? null}))");
  }

  fs::path folder_;
  pid_t restarted_ = -1;
};

TEST_F(SelfUpdateSmoke, GateShowsTheUpdateThenTheLauncherRestartsFromItsReplacedBundle) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  const std::vector<pid_t> launchers = processes_running_from(folder_);
  ASSERT_EQ(launchers.size(), 1u) << "no launcher runs from " << program();
  const pid_t launcher = launchers.front();

  // The installer stops halfway, so the gate is seen while it downloads.
  json state;
  const bool downloading = wait_until([&] {
    state = gate_state();
    return state.is_object() && state["phase"] == "Downloading" && state["share"].is_string() &&
           std::stoi(state["share"].get<std::string>()) > 0;
  });
  ASSERT_TRUE(downloading) << state.dump();
  EXPECT_EQ(state["heading"], "Updating to " + offered_version) << state.dump();
  save_screenshot("self-update-progress");

  // The rest of the installer: the bundle is replaced and the same process becomes the new
  // version, which says so on its output and then shows its window.
  std::ofstream(release_file()) << "go\n";
  restarted_ = launcher;
  ASSERT_TRUE(wait_until([&] { return read_text(driver_output_).find(new_version_says) != std::string::npos; }, 120s))
      << read_text(driver_output_);
  ASSERT_TRUE(wait_until([&] { return command_line(launcher).find("xmessage") == 0; }))
      << "the launcher's process runs: " << command_line(launcher);
  EXPECT_NE(command_line(launcher).find(new_version_says), std::string::npos) << command_line(launcher);
  EXPECT_TRUE(processes_running_from(folder_).empty()) << "another launcher still runs from the bundle";

  EXPECT_NE(read_text(program()).find("Pellaro " + offered_version), std::string::npos) << "the bundle was not replaced";
  for (const char* leftover : {".Pellaro.app.previous", ".Pellaro.app.update"})
    EXPECT_FALSE(fs::exists(folder_ / leftover)) << leftover;
  EXPECT_EQ(read_text("/proc/self/mountinfo").find(folder_.string()), std::string::npos) << "the installer is still mounted";
  EXPECT_TRUE(fs::is_empty(folder_ / "tmp")) << "the update's work folder is left behind";

  // The new version's window, as the X server shows it.
  ASSERT_TRUE(wait_until([&] { return !x({"xdotool", "search", "--onlyvisible", "--class", "xmessage"}).empty(); }));
  const fs::path shots = build_tests_dir().parent_path() / "smoke-screenshots";
  x({"sh", "-c", "xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > \"$0\"", (shots / "self-update-restarted.png").string()});
  EXPECT_GT(fs::file_size(shots / "self-update-restarted.png"), 0u);
}

}  // namespace
}  // namespace pellaro::smoke
