/*
 * Tests the disk image backends. It checks word by word the command lines that the macOS and Linux
 * command sets build for attaching, detaching and copying a bundle, and it checks how run_tool
 * tells a program that did not start from one that failed. It then drives ToolDiskImages with the
 * Linux commands on real SquashFS images. That fixture skips its tests when the image tools are
 * missing. The fixtures and helpers come from support/update_fixtures.h.
 */
#include "platform/disk_image_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/update_fixtures.h"

namespace pellaro::platform {
namespace {

namespace stdfs = std::filesystem;
using testing::TempFolder;

TEST(DiskImageCommandsTest, MacosCommandLinesWordByWord) {
  const auto commands = macos_disk_image_commands();
  // Each path is a single word of the argument vector, so a path with a space such as /w/a b.mount
  // needs no quoting.
  EXPECT_EQ(commands.attach("/w/PellaroDesktop_v1.2.0.dmg", "/w/PellaroDesktop_v1.2.0.mount"),
            (Arguments{"/usr/bin/hdiutil", "attach", "-nobrowse", "-readonly", "-noautoopen", "-quiet",
                       "-mountpoint", "/w/PellaroDesktop_v1.2.0.mount", "/w/PellaroDesktop_v1.2.0.dmg"}));
  EXPECT_EQ(commands.detach("/w/a b.mount"),
            (Arguments{"/usr/bin/hdiutil", "detach", "-quiet", "-force", "/w/a b.mount"}));
  EXPECT_EQ(commands.copy_bundle("/m/Pellaro.app", "/Applications/.Pellaro.app.update"),
            (Arguments{"/usr/bin/ditto", "/m/Pellaro.app", "/Applications/.Pellaro.app.update"}));
  // The -- keeps a file name that begins with a dash, such as -x.dmg, from being read as an
  // option.
  EXPECT_EQ(macos_open_command("-x.dmg"), (Arguments{"/usr/bin/open", "--", "-x.dmg"}));
}

TEST(DiskImageCommandsTest, LinuxCommandLinesWordByWord) {
  // The unmount tool's path is passed in; the fixture below gets it from find_fusermount.
  const auto commands = linux_disk_image_commands("/usr/bin/fusermount3");
  EXPECT_EQ(commands.attach("/w/i.dmg", "/w/i.mount"),
            (Arguments{"/usr/bin/squashfuse", "-o", "ro", "/w/i.dmg", "/w/i.mount"}));
  EXPECT_EQ(commands.detach("/w/i.mount"), (Arguments{"/usr/bin/fusermount3", "-u", "-z", "/w/i.mount"}));
  // With --no-target-directory and --, the bundle is copied to exactly the destination name and
  // not into a folder of that name, and a source that begins with a dash stays a path.
  EXPECT_EQ(commands.copy_bundle("/m/P.app", "/a/.P.app.update"),
            (Arguments{"/usr/bin/cp", "-R", "--no-dereference", "--preserve=mode,timestamps,links",
                       "--no-target-directory", "--", "/m/P.app", "/a/.P.app.update"}));
}

TEST(RunToolTest, TellsAProgramThatCannotStartFromOneThatFails) {
  // /bin/true exits 0 and counts as ok; /bin/false starts but exits non-zero, which is failed; a
  // missing path is not_started.
  EXPECT_TRUE(run_tool({"/bin/true"}).ok());
  auto failed = run_tool({"/bin/false"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), ToolFailure::failed);
  auto missing = run_tool({"/nonexistent/tool"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ToolFailure::not_started);
  // The program is a path, never looked up on PATH.
  auto bare = run_tool({"true"});
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error(), ToolFailure::not_started);
}

// The Linux backend on real SquashFS images.
class LinuxDiskImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // missing_image_tools names a tool that is not installed, which skips every test of this
    // fixture.
    if (auto missing = testing::missing_image_tools()) GTEST_SKIP() << *missing;
  }

  TempFolder dir{"disk-image"};
  ToolDiskImages images{linux_disk_image_commands(find_fusermount())};
};

TEST_F(LinuxDiskImagesTest, AttachesReadOnlyCopiesWithModesAndLinksAndDetaches) {
  const stdfs::path content = dir / "content";
  testing::make_bundle(content, "2.0");
  const stdfs::path image = dir / "i.dmg", mount = dir / "i.mount";
  ASSERT_TRUE(testing::make_squashfs(content, image));
  stdfs::create_directory(mount);

  ASSERT_TRUE(images.attach(image, mount).ok());
  // The new mount is the only one listed under the temporary folder.
  EXPECT_EQ(testing::mounts_under(dir.path()), std::vector<stdfs::path>{mount});
  EXPECT_EQ(testing::read_file(mount / "Pellaro.app/Contents/Resources/version.txt"), "2.0");
  // Read-only even for root.
  EXPECT_FALSE(std::ofstream(mount / "Pellaro.app/new-file").is_open());

  const stdfs::path copy = dir / ".Pellaro.app.update";
  ASSERT_TRUE(images.copy_bundle(mount / "Pellaro.app", copy).ok());
  // Detached before the copy is checked, so the checks see the copy and not the mounted image.
  images.detach(mount);
  EXPECT_TRUE(testing::mounts_under(dir.path()).empty());

  // The copy keeps the modes 0755 and 0644 and keeps the link as a link.
  EXPECT_EQ(stdfs::status(testing::bundle_program(copy)).permissions(), stdfs::perms(0755));
  EXPECT_EQ(stdfs::status(copy / "Contents/Resources/version.txt").permissions(), stdfs::perms(0644));
  ASSERT_TRUE(stdfs::is_symlink(copy / "Contents/Resources/current"));
  EXPECT_EQ(stdfs::read_symlink(copy / "Contents/Resources/current"), "version.txt");
}

// The mount table holds real paths. A folder's parents are resolved, so a mount is found through
// a linked parent; its own name is never followed, so nothing is ever under a link.
TEST_F(LinuxDiskImagesTest, FindsMountsUnderAFoldersOwnPathNeverWhereItsLinkLeads) {
  testing::make_bundle(dir / "content", "2.0");
  const stdfs::path image = dir / "i.dmg", mount = dir / "real/i.mount";
  ASSERT_TRUE(testing::make_squashfs(dir / "content", image));
  stdfs::create_directories(mount);
  ASSERT_TRUE(images.attach(image, mount).ok());
  // The link to real is made after mounting, so the mount table holds only the path under real.
  stdfs::create_directory_symlink(dir / "real", dir / "link");

  // A parent link is resolved, so link/i.mount finds the mount; link itself is not followed and
  // finds nothing.
  EXPECT_EQ(linux_mounts_under(dir / "real"), std::vector<stdfs::path>{mount});
  EXPECT_EQ(linux_mounts_under(dir / "link/i.mount"), std::vector<stdfs::path>{mount});
  EXPECT_TRUE(linux_mounts_under(dir / "link").empty());
  // Goes through the link, finds no mount there, and so leaves the real mount attached.
  images.detach_all_under(dir / "link");
  EXPECT_EQ(testing::mounts_under(dir.path()), std::vector<stdfs::path>{mount});
}

TEST_F(LinuxDiskImagesTest, RefusesWhatIsNotAnImageAndACopyIntoAFolderWithoutWriteAccess) {
  const stdfs::path not_image = dir / "not.dmg", mount = dir / "not.mount";
  // The attach tool runs and fails on a file that is no image, and nothing is left mounted.
  testing::write_file(not_image, "this is no SquashFS image");
  stdfs::create_directory(mount);
  auto attached = images.attach(not_image, mount);
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.error(), ToolFailure::failed);
  EXPECT_TRUE(testing::mounts_under(dir.path()).empty());

  const stdfs::path bundle = testing::make_bundle(dir / "from", "2.0");
  stdfs::create_directory(dir / "locked");
  testing::Unwritable locked(dir / "locked");
  if (!locked.ok()) GTEST_SKIP() << "cannot take write access away here";
  auto copied = images.copy_bundle(bundle, dir / "locked/.Pellaro.app.update");
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error(), ToolFailure::failed);
}

}  // namespace
}  // namespace pellaro::platform
