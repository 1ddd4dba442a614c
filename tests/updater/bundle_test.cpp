#include "updater/bundle.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "platform/disk_image_commands.h"
#include "platform/folder_moves_linux.h"
#include "support/update_fixtures.h"

namespace pellaro {
namespace {

namespace stdfs = std::filesystem;
using testing::TempFolder;

TEST(LocateBundleTest, ThreeParentsUpWithTheExtensionApp) {
  TempFolder dir{"locate"};
  const stdfs::path bundle = testing::make_bundle(dir / "Applications", "1.0");
  testing::make_bundle(dir / "Applications", "1.0", "Upper.APP");
  stdfs::create_directories(dir / "plain/Contents/MacOS");
  testing::write_file(dir / "plain/Contents/MacOS/pellaro", "");
  stdfs::create_directories(dir / "bin");
  stdfs::create_symlink(testing::bundle_program(bundle), dir / "bin/pellaro");

  struct Case {
    stdfs::path executable;
    std::optional<stdfs::path> bundle;
  };
  const Case cases[] = {
      {testing::bundle_program(bundle), bundle},
      // Links are resolved first: a link to the program still finds its bundle.
      {dir / "bin/pellaro", bundle},
      {dir / "Applications/Pellaro.app/Contents/Resources/../MacOS/pellaro", bundle},
      {dir / "Applications/Upper.APP/Contents/MacOS/pellaro", std::nullopt},
      {dir / "plain/Contents/MacOS/pellaro", std::nullopt},
      {dir / "Applications/Pellaro.app/Contents/MacOS/missing", std::nullopt},
      {"/a.app", std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = locate_bundle(c.executable);
    ASSERT_EQ(found.has_value(), c.bundle.has_value()) << c.executable;
    if (found) {
      EXPECT_EQ(found->bundle, stdfs::canonical(*c.bundle)) << c.executable;
    }
  }
}

TEST(LocateBundleTest, TellsARunFromTheInstallerOrATranslocatedCopy) {
  EXPECT_TRUE(is_on_disk_image("/Volumes/Pellaro/Pellaro.app"));
  EXPECT_TRUE(is_on_disk_image("/private/var/folders/x/AppTranslocation/1234/d/Pellaro.app"));
  EXPECT_FALSE(is_on_disk_image("/Applications/Pellaro.app"));
  EXPECT_FALSE(is_on_disk_image("/home/Volumes/Pellaro.app"));
  EXPECT_FALSE(is_on_disk_image("/x/AppTranslocation.app"));
}

TEST(LocateBundleTest, ProgramInsideTheBundle) {
  EXPECT_EQ(program_in_bundle({"/A/Pellaro.app/Contents/MacOS/pellaro", "/A/Pellaro.app"}), "Contents/MacOS/pellaro");
}

TEST(LocateBundleTest, NeighbourPaths) {
  EXPECT_EQ(mount_point_for("/w/PellaroDesktop_v1.2.0.dmg"), "/w/PellaroDesktop_v1.2.0.mount");
  EXPECT_EQ(staging_copy_for("/Applications/Pellaro.app"), "/Applications/.Pellaro.app.update");
  EXPECT_EQ(backup_for("/Applications/Pellaro.app"), "/Applications/.Pellaro.app.previous");
}

// The system's folder moves, each call recorded by its names ("exchange .Pellaro.app.update
// Pellaro.app"), with failures put in for chosen calls and, to stand for a kill, the process
// ending by SIGKILL right after a chosen call.
class ScriptedMoves final : public platform::FolderMoves {
 public:
  std::error_code rename(const stdfs::path& from, const stdfs::path& to) override {
    return perform("rename " + name(from) + " " + name(to), [&] { return real_.rename(from, to); });
  }
  std::error_code exchange(const stdfs::path& first, const stdfs::path& second) override {
    return perform("exchange " + name(first) + " " + name(second), [&] { return real_.exchange(first, second); });
  }
  std::error_code make_durable(const stdfs::path& path) override {
    return perform("durable " + name(path), [&] { return real_.make_durable(path); });
  }

  std::map<std::string, std::errc> failures;  // answered with the error instead of being made
  std::optional<std::size_t> kill_after;       // the process is killed once this many calls are made
  std::vector<std::string> calls;

 private:
  static std::string name(const stdfs::path& path) { return path.filename().string(); }

  std::error_code perform(std::string call, const std::function<std::error_code()>& make) {
    calls.push_back(call);
    auto failure = failures.find(call);
    const std::error_code result = failure != failures.end() ? std::make_error_code(failure->second) : make();
    if (kill_after && calls.size() == *kill_after) ::kill(::getpid(), SIGKILL);
    return result;
  }

  platform::LinuxFolderMoves real_;
};

const std::string exchange_call = "exchange .Pellaro.app.update Pellaro.app";

// Runs `work` in a child process and answers whether SIGKILL ended it. (A death test would wait
// on a pipe that the image's FUSE daemon, started by the child, keeps open.)
bool killed_in_child(const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    std::_Exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The replacement on real folders with real SquashFS images.
class ReplaceBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::missing_image_tools()) GTEST_SKIP() << *missing;
    bundle = testing::make_bundle(apps, "1.0");
  }

  // An image of what `fill` puts in its content folder.
  stdfs::path image_of(const std::function<void(const stdfs::path& content)>& fill) {
    const stdfs::path content = dir / ("content" + std::to_string(++images_made));
    stdfs::create_directories(content);
    fill(content);
    const stdfs::path image = work / ("PellaroDesktop_v" + std::to_string(images_made) + ".dmg");
    stdfs::create_directories(work);
    EXPECT_TRUE(testing::make_squashfs(content, image));
    return image;
  }

  // An image holding the bundles named, each made by make_bundle with its own version text.
  stdfs::path image_with(const std::vector<std::pair<std::string, std::string>>& bundles) {
    return image_of([&](const stdfs::path& content) {
      for (const auto& [name, version] : bundles) testing::make_bundle(content, version, name);
    });
  }

  Result<void> replace(const stdfs::path& image, platform::DiskImages& tools_images) {
    const BundleLocation running{testing::bundle_program(bundle), bundle};
    return replace_bundle(BundleTools{tools_images, moves}, image, running);
  }
  Result<void> replace(const stdfs::path& image) { return replace(image, images); }

  // Whether this file system exchanges two folders in one step.
  bool can_exchange() {
    stdfs::create_directories(dir / "probe/a");
    stdfs::create_directories(dir / "probe/b");
    return !platform::LinuxFolderMoves().exchange(dir / "probe/a", dir / "probe/b");
  }

  std::string installed_version() const { return testing::read_file(bundle / "Contents/Resources/version.txt"); }

  // The app folder holds exactly these names.
  std::vector<std::string> app_folder() const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(apps)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder dir{"replace"};
  const stdfs::path apps = dir / "Applications";
  const stdfs::path work = dir / "work";
  stdfs::path bundle;
  platform::ToolDiskImages images{platform::linux_disk_image_commands(platform::find_fusermount())};
  ScriptedMoves moves;
  int images_made = 0;
};

// The copy is on the disk before the swap, and the swap on the disk before the old bundle goes.
// Where the file system cannot exchange, the old bundle moves aside and the new one moves in.
TEST_F(ReplaceBundleTest, PutsTheNewBundleInPlaceAfterClearingLeftovers) {
  if (!can_exchange()) GTEST_SKIP() << "this file system cannot exchange two folders";
  struct Case {
    const char* name;
    std::map<std::string, std::errc> failures;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"exchange", {}, {"durable .Pellaro.app.update", exchange_call, "durable Applications"}},
      {"no exchange",
       {{exchange_call, std::errc::not_supported}},
       {"durable .Pellaro.app.update", exchange_call, "rename Pellaro.app .Pellaro.app.previous",
        "rename .Pellaro.app.update Pellaro.app", "durable Applications"}},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(bundle);
    testing::make_bundle(apps, "1.0");
    testing::make_bundle(apps, "left over", ".Pellaro.app.update");
    testing::make_bundle(apps, "left over", ".Pellaro.app.previous");
    const stdfs::path image = image_with({{"Pellaro.app", "2.0"}});
    moves.failures = c.failures;
    moves.calls.clear();

    ASSERT_TRUE(replace(image).ok()) << c.name;
    EXPECT_EQ(moves.calls, c.calls) << c.name;
    EXPECT_EQ(installed_version(), "2.0") << c.name;
    EXPECT_EQ(stdfs::status(testing::bundle_program(bundle)).permissions(), stdfs::perms(0755)) << c.name;
    EXPECT_EQ(stdfs::read_symlink(bundle / "Contents/Resources/current"), "version.txt") << c.name;
    EXPECT_EQ(app_folder(), std::vector<std::string>{"Pellaro.app"}) << c.name;
    EXPECT_TRUE(testing::mounts_under(dir.path()).empty()) << c.name;
  }
}

// SquashFS lists a folder in name order, so the first bundle listed is "A.app".
TEST_F(ReplaceBundleTest, TakesTheFirstAppOfTheImage) {
  const stdfs::path image = image_with({{"B.app", "from B"}, {"A.app", "from A"}, {"0-readme.txt", "x"}});
  ASSERT_TRUE(replace(image).ok());
  EXPECT_EQ(installed_version(), "from A");
  EXPECT_TRUE(testing::mounts_under(dir.path()).empty());
}

// Every failure leaves the old bundle runnable under its own name, no hidden neighbour and no
// mount behind.
TEST_F(ReplaceBundleTest, FailuresKeepTheOldBundle) {
  const stdfs::path good_image = image_with({{"Pellaro.app", "2.0"}});
  const stdfs::path empty_image = image_with({{"Pellaro.txt", "2.0"}});
  const stdfs::path not_image = work / "garbage.dmg";
  testing::write_file(not_image, "no image here");
  // Apps that cannot start: a plain file, a folder without the program, a program that is not
  // executable, a link to a good bundle elsewhere.
  const stdfs::path file_app = image_of([](const stdfs::path& content) { testing::write_file(content / "Pellaro.app", "x"); });
  const stdfs::path programless_app = image_of([](const stdfs::path& content) {
    testing::write_file(content / "Pellaro.app/Contents/MacOS/other", "", stdfs::perms(0755));
  });
  const stdfs::path unexecutable_app = image_of([](const stdfs::path& content) {
    testing::write_file(content / "Pellaro.app/Contents/MacOS/pellaro", "", stdfs::perms(0644));
  });
  const stdfs::path linked_app = image_of([](const stdfs::path& content) {
    testing::make_bundle(content, "2.0", "Real.app");
    stdfs::create_directory_symlink("Real.app", content / "Pellaro.app");
  });
  platform::ToolDiskImages no_copier{[] {
    auto commands = platform::linux_disk_image_commands(platform::find_fusermount());
    commands.copy_bundle = [](const stdfs::path& from, const stdfs::path& to) {
      return platform::Arguments{"/nonexistent/cp", from.string(), to.string()};
    };
    return commands;
  }()};
  const std::errc unsupported = std::errc::not_supported;

  struct Case {
    const char* name;
    stdfs::path image;
    std::map<std::string, std::errc> failures;
    platform::DiskImages* tools;
    AppError error;
  };
  const auto install_failed = [](std::string reason) {
    return make_error("install_failed", "The update couldn't be installed: " + reason + ".");
  };
  const AppError no_write_access = make_error("permission", "No write access to the app folder.");
  const AppError no_app = install_failed("no app was found in the disk image");
  const Case cases[] = {
      {"not an image", not_image, {}, &images, install_failed("the disk image couldn't be opened")},
      {"no app in the image", empty_image, {}, &images, no_app},
      {"app is a file", file_app, {}, &images, no_app},
      {"app without its program", programless_app, {}, &images, no_app},
      {"program not executable", unexecutable_app, {}, &images, no_app},
      {"app is a link", linked_app, {}, &images, no_app},
      {"copy tool missing", good_image, {}, &no_copier, install_failed("the new version couldn't be copied")},
      {"copy cannot be made durable", good_image, {{"durable .Pellaro.app.update", std::errc::io_error}}, &images,
       install_failed("the new version couldn't be copied")},
      {"exchange refused", good_image, {{exchange_call, std::errc::permission_denied}}, &images, no_write_access},
      {"exchange fails", good_image, {{exchange_call, std::errc::device_or_resource_busy}}, &images,
       install_failed("the current version couldn't be moved")},
      {"moving aside refused", good_image,
       {{exchange_call, unsupported}, {"rename Pellaro.app .Pellaro.app.previous", std::errc::permission_denied}},
       &images, no_write_access},
      {"moving aside fails", good_image,
       {{exchange_call, unsupported}, {"rename Pellaro.app .Pellaro.app.previous", std::errc::device_or_resource_busy}},
       &images, install_failed("the current version couldn't be moved")},
      {"final rename fails", good_image,
       {{exchange_call, unsupported}, {"rename .Pellaro.app.update Pellaro.app", std::errc::io_error}}, &images,
       install_failed("the new version couldn't be put in place")},
  };
  for (const Case& c : cases) {
    moves.failures = c.failures;
    auto replaced = replace(c.image, *c.tools);
    ASSERT_FALSE(replaced.ok()) << c.name;
    EXPECT_EQ(replaced.error(), c.error) << c.name;
    EXPECT_EQ(installed_version(), "1.0") << c.name;
    EXPECT_EQ(testing::read_file(testing::bundle_program(bundle)), "#!/bin/sh\necho 1.0\n") << c.name;
    EXPECT_EQ(app_folder(), std::vector<std::string>{"Pellaro.app"}) << c.name;
    EXPECT_TRUE(testing::mounts_under(dir.path()).empty()) << c.name;
  }
}

// The launcher killed after any step of the swap: the app folder still holds a bundle whose
// program starts (the old one until the swap, the new one after it), and the next update cleans
// up what the killed one left.
TEST_F(ReplaceBundleTest, AKillAtAnyStepLeavesABundleThatStarts) {
  if (!can_exchange()) GTEST_SKIP() << "this file system cannot exchange two folders";
  const stdfs::path image = image_with({{"Pellaro.app", "2.0"}});
  const std::string versions_after_kill[] = {"1.0", "2.0", "2.0"};
  for (std::size_t step = 1; step <= std::size(versions_after_kill); ++step) {
    stdfs::remove_all(bundle);
    testing::make_bundle(apps, "1.0");
    moves.calls.clear();
    moves.kill_after = step;
    EXPECT_TRUE(killed_in_child([&] { (void)replace(image); })) << "step " << step;
    images.detach_all_under(dir.path());
    EXPECT_TRUE(platform::run_tool({testing::bundle_program(bundle).string()}).ok()) << "step " << step;
    EXPECT_EQ(installed_version(), versions_after_kill[step - 1]) << "step " << step;

    moves.kill_after.reset();
    ASSERT_TRUE(replace(image).ok()) << "step " << step;
    EXPECT_EQ(installed_version(), "2.0") << "step " << step;
    EXPECT_EQ(app_folder(), std::vector<std::string>{"Pellaro.app"}) << "step " << step;
  }
}

TEST_F(ReplaceBundleTest, AFolderWithoutWriteAccessIsAPermissionFailureWithoutStagingCopy) {
  const stdfs::path image = image_with({{"Pellaro.app", "2.0"}});
  testing::Unwritable locked(apps);
  if (!locked.ok()) GTEST_SKIP() << "cannot take write access away here";
  auto replaced = replace(image);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), make_error("permission", "No write access to the app folder."));
  EXPECT_EQ(app_folder(), std::vector<std::string>{"Pellaro.app"});
  EXPECT_EQ(installed_version(), "1.0");
  EXPECT_TRUE(testing::mounts_under(dir.path()).empty());
}

}  // namespace
}  // namespace pellaro
