#include "updater/bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/disk_image_commands.h"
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

TEST(LocateBundleTest, NeighbourPaths) {
  EXPECT_EQ(mount_point_for("/w/PellaroDesktop_v1.2.0.dmg"), "/w/PellaroDesktop_v1.2.0.mount");
  EXPECT_EQ(staging_copy_for("/Applications/Pellaro.app"), "/Applications/.Pellaro.app.update");
  EXPECT_EQ(backup_for("/Applications/Pellaro.app"), "/Applications/.Pellaro.app.previous");
}

// The replacement on real folders with real SquashFS images.
class ReplaceBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::missing_image_tools()) GTEST_SKIP() << *missing;
    bundle = testing::make_bundle(apps, "1.0");
  }

  // An image holding the bundles named, each made by make_bundle with its own version text.
  stdfs::path image_with(const std::vector<std::pair<std::string, std::string>>& bundles) {
    const stdfs::path content = dir / ("content" + std::to_string(++images_made));
    stdfs::create_directories(content);
    for (const auto& [name, version] : bundles) testing::make_bundle(content, version, name);
    const stdfs::path image = work / ("PellaroDesktop_v" + std::to_string(images_made) + ".dmg");
    stdfs::create_directories(work);
    EXPECT_TRUE(testing::make_squashfs(content, image));
    return image;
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
  int images_made = 0;
};

TEST_F(ReplaceBundleTest, PutsTheNewBundleInPlaceAfterClearingLeftovers) {
  testing::make_bundle(apps, "left over", ".Pellaro.app.update");
  testing::make_bundle(apps, "left over", ".Pellaro.app.previous");
  const stdfs::path image = image_with({{"Pellaro.app", "2.0"}});

  ASSERT_TRUE(replace_bundle(images, image, bundle).ok());
  EXPECT_EQ(installed_version(), "2.0");
  EXPECT_EQ(stdfs::status(testing::bundle_program(bundle)).permissions(), stdfs::perms(0755));
  EXPECT_EQ(stdfs::read_symlink(bundle / "Contents/Resources/current"), "version.txt");
  EXPECT_EQ(app_folder(), std::vector<std::string>{"Pellaro.app"});
  EXPECT_TRUE(testing::mounts_under(dir.path()).empty());
}

// SquashFS lists a folder in name order, so the first bundle listed is "A.app".
TEST_F(ReplaceBundleTest, TakesTheFirstAppOfTheImage) {
  const stdfs::path image = image_with({{"B.app", "from B"}, {"A.app", "from A"}, {"0-readme.txt", "x"}});
  ASSERT_TRUE(replace_bundle(images, image, bundle).ok());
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
  // Refuses to move `refused` away, and nothing else.
  auto fail_with = [](std::errc error, stdfs::path refused) -> RenameFolder {
    return [error, refused](const stdfs::path& from, const stdfs::path& to) {
      if (from == refused) return std::make_error_code(error);
      return rename_folder(from, to);
    };
  };
  platform::ToolDiskImages no_copier{[] {
    auto commands = platform::linux_disk_image_commands(platform::find_fusermount());
    commands.copy_bundle = [](const stdfs::path& from, const stdfs::path& to) {
      return platform::Arguments{"/nonexistent/cp", from.string(), to.string()};
    };
    return commands;
  }()};

  struct Case {
    const char* name;
    stdfs::path image;
    RenameFolder rename;
    platform::DiskImages* tools;
    AppError error;
  };
  const auto install_failed = [](std::string reason) {
    return make_error("install_failed", "The update couldn't be installed: " + reason + ".");
  };
  const Case cases[] = {
      {"not an image", not_image, rename_folder, &images, install_failed("the disk image couldn't be opened")},
      {"no app in the image", empty_image, rename_folder, &images, install_failed("no app was found in the disk image")},
      {"copy tool missing", good_image, rename_folder, &no_copier, install_failed("the new version couldn't be copied")},
      {"moving aside refused", good_image, fail_with(std::errc::permission_denied, bundle), &images,
       make_error("permission", "No write access to the app folder.")},
      {"moving aside fails", good_image, fail_with(std::errc::device_or_resource_busy, bundle), &images,
       install_failed("the current version couldn't be moved")},
      {"final rename fails", good_image, fail_with(std::errc::io_error, staging_copy_for(bundle)), &images,
       install_failed("the new version couldn't be put in place")},
  };
  for (const Case& c : cases) {
    auto replaced = replace_bundle(*c.tools, c.image, bundle, c.rename);
    ASSERT_FALSE(replaced.ok()) << c.name;
    EXPECT_EQ(replaced.error(), c.error) << c.name;
    EXPECT_EQ(installed_version(), "1.0") << c.name;
    EXPECT_EQ(app_folder(), std::vector<std::string>{"Pellaro.app"}) << c.name;
    EXPECT_TRUE(testing::mounts_under(dir.path()).empty()) << c.name;
  }
}

TEST_F(ReplaceBundleTest, AFolderWithoutWriteAccessIsAPermissionFailureWithoutStagingCopy) {
  const stdfs::path image = image_with({{"Pellaro.app", "2.0"}});
  testing::Unwritable locked(apps);
  if (!locked.ok()) GTEST_SKIP() << "cannot take write access away here";
  auto replaced = replace_bundle(images, image, bundle);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), make_error("permission", "No write access to the app folder."));
  EXPECT_EQ(app_folder(), std::vector<std::string>{"Pellaro.app"});
  EXPECT_EQ(installed_version(), "1.0");
  EXPECT_TRUE(testing::mounts_under(dir.path()).empty());
}

}  // namespace
}  // namespace pellaro
