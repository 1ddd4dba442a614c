#include "updater/work_folder.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/disk_image_commands.h"
#include "support/update_fixtures.h"

namespace pellaro {
namespace {

namespace stdfs = std::filesystem;
using testing::TempFolder;

api::EnvLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// Never a fixed name in /tmp: TMPDIR, else the per-user runtime folder, else the cache folder.
TEST(UpdateWorkFolderTest, LiesInTheUsersOwnTemporaryFolder) {
  struct Case {
    std::map<std::string, std::string> environment;
    stdfs::path folder;
  };
  const Case cases[] = {
      {{{"TMPDIR", "/t"}, {"XDG_RUNTIME_DIR", "/run/user/7"}, {"HOME", "/h"}}, "/t/PellaroDesktopUpdate"},
      {{{"TMPDIR", "/t/"}}, "/t/PellaroDesktopUpdate"},
      {{{"TMPDIR", ""}, {"XDG_RUNTIME_DIR", "/run/user/7"}, {"HOME", "/h"}}, "/run/user/7/PellaroDesktopUpdate"},
      {{{"XDG_RUNTIME_DIR", ""}, {"HOME", "/h"}}, "/h/.cache/PellaroDesktopUpdate"},
  };
  for (const Case& c : cases) {
    auto folder = update_work_folder(environment(c.environment));
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(*folder, c.folder);
  }
  // A relative TMPDIR is made absolute, so the paths handed to tools never look like options.
  auto relative = update_work_folder(environment({{"TMPDIR", "-t"}}));
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(*relative, stdfs::current_path() / "-t/PellaroDesktopUpdate");
}

TEST(UpdateWorkFolderTest, NamesTheDiskImageByVersion) {
  EXPECT_EQ(disk_image_path("/w", "1.2.0-beta_1"), "/w/PellaroDesktop_v1.2.0-beta_1.dmg");
}

platform::ToolDiskImages& system_images() {
  static platform::ToolDiskImages images{platform::linux_disk_image_commands(platform::find_fusermount())};
  return images;
}

TEST(PrepareWorkFolderTest, StartsEmptyAndPrivate) {
  TempFolder dir{"work-folder"};
  const stdfs::path folder = dir / "a/b/PellaroDesktopUpdate";
  testing::write_file(folder / "old.dmg", "old");
  stdfs::create_symlink(dir.path(), folder / "link");
  ASSERT_TRUE(prepare_work_folder(folder, system_images()).ok());
  EXPECT_TRUE(stdfs::is_empty(folder));
  EXPECT_EQ(stdfs::status(folder).permissions(), stdfs::perms::owner_all);
  EXPECT_TRUE(stdfs::exists(dir.path()));  // the link was removed, not followed
}

// What another user left in the folder's place stays when it cannot be removed (a folder that
// is not ours to change); it is then refused, never used.
TEST(PrepareWorkFolderTest, RefusesALinkOrAnotherUsersFolderItCannotRemove) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's folder needs root";
  TempFolder dir{"work-folder"};
  const stdfs::path parent = dir / "shared";
  stdfs::create_directories(parent / "elsewhere");
  stdfs::create_symlink(parent / "elsewhere", parent / "linked");
  stdfs::create_directory(parent / "theirs");
  ASSERT_EQ(::chown((parent / "theirs").c_str(), 4321, 4321), 0);
  testing::Unwritable locked(parent);
  if (!locked.ok()) GTEST_SKIP() << "cannot take write access away here";

  auto linked = prepare_work_folder(parent / "linked", system_images());
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().code, ErrorCode::io);
  EXPECT_NE(linked.error().message.find("is a symbolic link"), std::string::npos) << linked.error().message;
  auto theirs = prepare_work_folder(parent / "theirs", system_images());
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.error().code, ErrorCode::io);
  EXPECT_NE(theirs.error().message.find("belongs to another user"), std::string::npos) << theirs.error().message;
}

// An update stopped while its installer was attached leaves the image attached in the folder, its
// installer deleted but its space held. A space in the path shows the mount table's escapes.
TEST(PrepareWorkFolderTest, DetachesWhatAStoppedUpdateLeftAttached) {
  if (auto missing = testing::missing_image_tools()) GTEST_SKIP() << *missing;
  TempFolder dir{"work-folder"};
  const stdfs::path folder = dir / "temp folder/PellaroDesktopUpdate";
  testing::make_bundle(dir / "content", "2.0");
  const stdfs::path image = folder / "PellaroDesktop_v2.0.dmg", mount_point = folder / "PellaroDesktop_v2.0.mount";
  stdfs::create_directories(mount_point);
  ASSERT_TRUE(testing::make_squashfs(dir / "content", image));
  ASSERT_TRUE(system_images().attach(image, mount_point).ok());
  stdfs::remove(image);
  ASSERT_EQ(testing::mounts_under(dir.path()), std::vector<stdfs::path>{mount_point});

  ASSERT_TRUE(prepare_work_folder(folder, system_images()).ok());
  EXPECT_TRUE(testing::mounts_under(dir.path()).empty());
  EXPECT_TRUE(stdfs::is_empty(folder));
}

// Attaches a small image (made in `dir`) at `mount_point`, making the folder.
void attach_image_at(const stdfs::path& dir, const stdfs::path& mount_point) {
  testing::make_bundle(dir / "content", "2.0");
  ASSERT_TRUE(testing::make_squashfs(dir / "content", dir / "image.dmg"));
  stdfs::create_directories(mount_point);
  ASSERT_TRUE(system_images().attach(dir / "image.dmg", mount_point).ok());
}

void expect_fresh_private_folder(const stdfs::path& folder) {
  EXPECT_FALSE(stdfs::is_symlink(folder));
  ASSERT_TRUE(stdfs::is_directory(folder));
  EXPECT_TRUE(stdfs::is_empty(folder));
  EXPECT_EQ(stdfs::status(folder).permissions(), stdfs::perms::owner_all);
}

// A link in the folder's place is removed, never followed: what is attached where it leads, and
// what lies there, stay; the update goes on in a fresh folder of its own.
TEST(PrepareWorkFolderTest, RemovesALinkInItsPlaceAndLeavesWhereItLeads) {
  if (auto missing = testing::missing_image_tools()) GTEST_SKIP() << *missing;
  TempFolder dir{"work-folder"};
  const stdfs::path elsewhere = dir / "elsewhere", mount_point = elsewhere / "attached";
  ASSERT_NO_FATAL_FAILURE(attach_image_at(dir.path(), mount_point));
  testing::write_file(elsewhere / "kept", "kept");
  const stdfs::path folder = dir / "PellaroDesktopUpdate";
  stdfs::create_directory_symlink(elsewhere, folder);

  ASSERT_TRUE(prepare_work_folder(folder, system_images()).ok());
  EXPECT_EQ(testing::mounts_under(dir.path()), std::vector<stdfs::path>{mount_point});
  EXPECT_EQ(testing::read_file(elsewhere / "kept"), "kept");
  expect_fresh_private_folder(folder);
}

// Another user's folder is not ours to empty: nothing attached inside it is detached, nothing in
// it removed, and the update is refused.
TEST(PrepareWorkFolderTest, RefusesAnotherUsersFolderAndTouchesNothingInside) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's folder needs root";
  if (auto missing = testing::missing_image_tools()) GTEST_SKIP() << *missing;
  TempFolder dir{"work-folder"};
  const stdfs::path folder = dir / "PellaroDesktopUpdate", mount_point = folder / "attached";
  ASSERT_NO_FATAL_FAILURE(attach_image_at(dir.path(), mount_point));
  testing::write_file(folder / "theirs", "theirs");
  ASSERT_EQ(::chown(folder.c_str(), 4321, 4321), 0);

  auto prepared = prepare_work_folder(folder, system_images());
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().code, ErrorCode::io);
  EXPECT_NE(prepared.error().message.find("belongs to another user"), std::string::npos) << prepared.error().message;
  EXPECT_EQ(testing::mounts_under(dir.path()), std::vector<stdfs::path>{mount_point});
  EXPECT_EQ(testing::read_file(folder / "theirs"), "theirs");

  // Empty, it holds nothing of theirs: it goes and the update makes its own.
  system_images().detach(mount_point);
  stdfs::remove(mount_point);
  stdfs::remove(folder / "theirs");
  ASSERT_TRUE(prepare_work_folder(folder, system_images()).ok());
  expect_fresh_private_folder(folder);
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
}

// Whatever else is in the folder's place is removed as it is, and a fresh folder made.
TEST(PrepareWorkFolderTest, ReplacesAnyOtherKindOfFileByAFreshFolder) {
  TempFolder dir{"work-folder"};
  const stdfs::path folder = dir / "PellaroDesktopUpdate", target = dir / "target";
  testing::write_file(target, "kept");
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a file", [&] { testing::write_file(folder, "old"); }},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(folder.c_str(), 0600), 0); }},
      {"a link to a file", [&] { stdfs::create_symlink(target, folder); }},
      {"a link that leads nowhere", [&] { stdfs::create_symlink(dir / "missing", folder); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    stdfs::remove_all(folder, ignored);
    ASSERT_NO_FATAL_FAILURE(c.make());
    ASSERT_TRUE(prepare_work_folder(folder, system_images()).ok());
    expect_fresh_private_folder(folder);
    EXPECT_EQ(testing::read_file(target), "kept");
  }
}

}  // namespace
}  // namespace pellaro
