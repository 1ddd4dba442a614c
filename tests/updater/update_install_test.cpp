/*
 * Tests the update_install call end to end through a headless shell. SetUp makes a 1.0 bundle
 * whose program the recording self-process reports as its own, builds a 2.0 bundle into a SquashFS
 * image served by the test service, and records that image as the pending update. The call
 * downloads into a work folder under TMPDIR, attaches the image with real Linux tools, replaces
 * the bundle and asks the self-process to restart, while the recording opener catches any
 * installer shown to the user. Tests read the outcome from the bundle's version file, the mounts
 * under the test folder, the recorded events and the manual clock's sleeps.
 */
#include "updater/update_install.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_bytes.h"
#include "app/app.h"
#include "core/json.h"
#include "platform/disk_image_commands.h"
#include "platform/folder_moves_linux.h"
#include "platform/shell/headless.h"
#include "support/recording_opener.h"
#include "support/test_service.h"
#include "support/update_fixtures.h"
#include "support/error_codes.h"
#include "updater/progress.h"
#include "version/pending_update.h"

namespace pellaro::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A path on the test service rather than a full URL; a URL on another host is refused, as
// RefusesBeforeAnythingIsWritten shows.
constexpr const char* installer_path = "/files/PellaroDesktop_2.0.dmg";

// update_install through the shell, from a bundle in a folder of the test, with a real SquashFS
// installer served by the test service.
class UpdateInstallTest : public ::testing::Test {
 protected:
  // Points TMPDIR into the test folder, saving the old value for the destructor; the work member
  // assumes this dir / "tmp" location.
  UpdateInstallTest() {
    // The command finds its work folder through the process environment.
    if (const char* tmpdir = ::getenv("TMPDIR")) saved_tmpdir = tmpdir;
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  }

  // Restores or removes TMPDIR so later tests in the same process see the environment they started
  // with.
  ~UpdateInstallTest() override {
    if (saved_tmpdir) ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  void SetUp() override {
    // Skips rather than fails where the image tools aren't installed.
    if (auto missing = missing_image_tools()) GTEST_SKIP() << *missing;
    bundle = make_bundle(dir / "Applications", "1.0");
    // The app takes this program as the one it runs from, so this bundle is what gets replaced and
    // restarted.
    self.executable_path = bundle_program(bundle);
    make_bundle(dir / "content", "2.0");
    ASSERT_TRUE(make_squashfs(dir / "content", dir / "image"));
    const std::string installer = read_file(dir / "image");
    service.serve(installer_path, installer);
    // Size and digest are taken from the very bytes served, so the download verifies.
    pending.replace(AvailableUpdate{"2.0", installer_path, sha256_hex(installer), installer.size()});
    size = installer.size();
  }

  // A call that yields no answer becomes an error whose text matches no expected record, so the
  // comparison fails instead of throwing.
  pellaro::Answer install() { return shell.call("update_install").value_or(pellaro::Answer{false, "<no answer>"}); }

  // Built with the same serializer the call uses, so tests compare exact JSON.
  static std::string error_json(std::string code, std::string message) {
    return serialize_app_error(make_error(code_named(code), std::move(message)));
  }

  std::vector<UpdateProgress> progress() const {
    std::vector<UpdateProgress> sent;
    // value() throws on an unreadable payload, so any event that isn't progress fails the test.
    for (const auto& event : events.events()) sent.push_back(json::read<UpdateProgress>(event.payload).value());
    return sent;
  }

  std::string installed_version() const { return read_file(bundle / "Contents/Resources/version.txt"); }

  // Whether the program runs successfully, showing the old bundle can still start.
  static bool run_tool_ok(const stdfs::path& program) { return platform::run_tool({program.string()}).ok(); }

  std::vector<std::string> app_folder() const {
    std::vector<std::string> names;
    // Lists the folder holding the bundle, to show no second copy was left beside it.
    for (const auto& entry : stdfs::directory_iterator(bundle.parent_path())) names.push_back(entry.path().filename());
    return names;
  }

  std::optional<std::string> saved_tmpdir;
  TempFolder dir{"update-install"};
  // TMPDIR as set in the constructor plus the folder's fixed name.
  const stdfs::path work = dir / "tmp/PellaroDesktopUpdate";
  const stdfs::path image = work / "PellaroDesktop_v2.0.dmg";
  TestService service;
  ManualClock clock;
  TimedEventRecorder events{clock};
  RecordingOpener opener;
  RecordingSelfProcess self{clock};
  // Attach and detach run real commands through fusermount, so mounts are real and each test must
  // leave none behind.
  platform::ToolDiskImages images{platform::linux_disk_image_commands(platform::find_fusermount())};
  platform::LinuxFolderMoves moves;
  App app{PlatformLayers{.opener = &opener,
                         .events = &events,
                         .clock = &clock,
                         .self = &self,
                         .disk_images = &images,
                         .folder_moves = &moves},
          service.config()};
  PendingUpdate& pending = app.pending_update();
  platform::HeadlessShell shell{app.call_handler()};
  stdfs::path bundle;
  std::uint64_t size = 0;
};

TEST_F(UpdateInstallTest, ReplacesTheBundleAndRestartsFromIt600msAfterSayingSo) {
  EXPECT_TRUE(install().ok);
  EXPECT_EQ(installed_version(), "2.0");
  EXPECT_FALSE(stdfs::exists(work));
  EXPECT_TRUE(mounts_under(dir.path()).empty());
  // A replaced bundle shows nothing to the user.
  EXPECT_TRUE(opener.opened.empty());

  auto sent = progress();
  ASSERT_GE(sent.size(), 4u);
  // Only the last four events are fixed; any number of downloading events may come before them.
  EXPECT_EQ(sent[sent.size() - 4].phase, "downloading");
  EXPECT_EQ(sent[sent.size() - 3], (UpdateProgress{"verifying", size, size}));
  EXPECT_EQ(sent[sent.size() - 2], (UpdateProgress{"installing", size, size}));
  EXPECT_EQ(sent[sent.size() - 1], (UpdateProgress{"restarting", size, size}));

  ASSERT_EQ(self.restarts.size(), 1u);
  EXPECT_EQ(self.restarts[0].first, stdfs::canonical(bundle_program(bundle)));
  // The restart comes exactly 600 ms after the last event, which is restarting, and that wait is
  // the only sleep taken on the manual clock.
  EXPECT_EQ(self.restarts[0].second - events.events().back().at, 600ms);
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>{600ms});
}

// An update stopped while its installer was attached: the next one detaches it first, and its
// work folder is gone after it succeeds.
TEST_F(UpdateInstallTest, AnImageLeftAttachedIsDetachedAndTheWorkFolderGoes) {
  // Recreates a stopped update with the same image and mount folder names the install uses,
  // attached before it starts.
  const stdfs::path left_mount = work / "PellaroDesktop_v2.0.mount";
  stdfs::create_directories(left_mount);
  ASSERT_TRUE(make_squashfs(dir / "content", work / "PellaroDesktop_v2.0.dmg"));
  ASSERT_TRUE(images.attach(work / "PellaroDesktop_v2.0.dmg", left_mount).ok());
  ASSERT_EQ(mounts_under(dir.path()), std::vector<stdfs::path>{left_mount});

  EXPECT_TRUE(install().ok);
  EXPECT_EQ(installed_version(), "2.0");
  EXPECT_FALSE(stdfs::exists(work));
  EXPECT_TRUE(mounts_under(dir.path()).empty());
}

// An installer whose app lacks the program never replaces the running version, which could then
// not start again.
TEST_F(UpdateInstallTest, AnInstallerWhoseAppLacksItsProgramLeavesTheRunningVersion) {
  // A bundle whose MacOS folder holds only a program named other.
  write_file(dir / "programless/Pellaro.app/Contents/MacOS/other", "", stdfs::perms(0755));
  ASSERT_TRUE(make_squashfs(dir / "programless", dir / "programless.dmg"));
  const std::string installer = read_file(dir / "programless.dmg");
  service.serve(installer_path, installer);
  pending.replace(AvailableUpdate{"2.0", installer_path, sha256_hex(installer), installer.size()});

  EXPECT_EQ(install().json, error_json("install_failed",
                                       "The update couldn't be installed: no app was found in the disk image."));
  EXPECT_EQ(installed_version(), "1.0");
  // The old program still runs and the bundle's folder holds nothing but the bundle.
  EXPECT_TRUE(run_tool_ok(bundle_program(bundle)));
  EXPECT_EQ(app_folder(), std::vector<std::string>{"Pellaro.app"});
  EXPECT_TRUE(mounts_under(dir.path()).empty());
  EXPECT_TRUE(self.restarts.empty());
}

TEST_F(UpdateInstallTest, RefusesBeforeAnythingIsWritten) {
  pending.replace(std::nullopt);
  EXPECT_EQ(install().json, error_json("no_update", "No update is available for this computer yet."));
  // A full URL on another host is refused as misconfigured.
  pending.replace(AvailableUpdate{"2.0", "https://elsewhere.example/P.dmg", std::string(64, 'a'), 1});
  EXPECT_EQ(install().json, error_json("bad_update", "This update is misconfigured on Pellaro. Please try again later."));
  // Both refusals come before the work folder's parent is created or any request is sent.
  EXPECT_FALSE(stdfs::exists(dir / "tmp"));
  EXPECT_TRUE(service.requests().empty());
}

// Where the launcher cannot replace itself it shows the installer and asks for a manual update;
// the installer stays in the work folder for that.
TEST_F(UpdateInstallTest, ManualUpdates) {
  // A program outside any .app bundle.
  const stdfs::path plain = dir / "plain/Contents/MacOS/pellaro";
  write_file(plain, "");
  // A bundle under a private/AppTranslocation path, which the install treats as running from a
  // disk image.
  const stdfs::path translocated = make_bundle(dir / "private/AppTranslocation/F00D/d", "1.0");

  struct Case {
    const char* name;
    stdfs::path executable;
    bool lock_app_folder;
    std::string message;
  };
  const Case cases[] = {
      {"not in a bundle", plain, false, "Drag Pellaro to your Applications folder to finish the update."},
      {"translocated", bundle_program(translocated), false,
       "Pellaro is running from the disk image. Drag it to your Applications folder, then open it from there."},
      {"no write access", bundle_program(bundle), true,
       "Pellaro can't update itself in this folder. Drag the new version to your Applications folder to replace it."},
  };
  for (const Case& c : cases) {
    self.executable_path = c.executable;
    opener.opened.clear();
    std::optional<Unwritable> locked;
    if (c.lock_app_folder) {
      locked.emplace(bundle.parent_path());
      // Skips this case where the folder cannot be made unwritable.
      if (!locked->ok()) continue;  // no way to take write access away here
    }
    EXPECT_EQ(install().json, error_json("manual_update", c.message)) << c.name;
    // Each manual case downloads the installer, shows it through the opener and keeps it in the
    // work folder.
    EXPECT_EQ(opener.opened, std::vector<std::string>{image.string()}) << c.name;
    EXPECT_TRUE(stdfs::exists(image)) << c.name;
    EXPECT_EQ(installed_version(), "1.0") << c.name;
    // No hidden .update copy is made beside the installed bundle.
    EXPECT_FALSE(stdfs::exists(dir / "Applications/.Pellaro.app.update")) << c.name;
    EXPECT_TRUE(mounts_under(dir.path()).empty()) << c.name;
  }
  EXPECT_TRUE(self.restarts.empty());
}

}  // namespace
}  // namespace pellaro::testing
