/*
 * Tests LinuxFolderMoves on real temporary folders. exchange swaps two existing folders in one
 * step and reports not_supported where the file system cannot do it. rename moves a folder, and
 * make_durable is checked on a folder that exists and on one that does not. Results come back as
 * std::error_code, with an empty code for success.
 */
#include "platform/folder_moves_linux.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/update_fixtures.h"

namespace pellaro::platform {
namespace {

namespace stdfs = std::filesystem;
using testing::TempFolder;

TEST(LinuxFolderMovesTest, ExchangesTwoFoldersInOneStep) {
  TempFolder dir{"folder-moves"};
  testing::write_file(dir / "old/version.txt", "1.0");
  testing::write_file(dir / "new/version.txt", "2.0");
  LinuxFolderMoves moves;
  // Exchanges the contents of the two names: afterwards old holds version 2.0 and new holds 1.0.
  const std::error_code exchanged = moves.exchange(dir / "new", dir / "old");
  if (exchanged == std::errc::not_supported) GTEST_SKIP() << "this file system cannot exchange two folders";
  ASSERT_FALSE(exchanged) << exchanged.message();
  EXPECT_EQ(testing::read_file(dir / "old/version.txt"), "2.0");
  EXPECT_EQ(testing::read_file(dir / "new/version.txt"), "1.0");
  // Both must exist: an exchange never stands in for a rename.
  EXPECT_EQ(moves.exchange(dir / "new", dir / "missing"), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(stdfs::exists(dir / "new"));
}

TEST(LinuxFolderMovesTest, RenamesAndMakesDurable) {
  TempFolder dir{"folder-moves"};
  testing::write_file(dir / "a/file", "x");
  LinuxFolderMoves moves;
  EXPECT_FALSE(moves.rename(dir / "a", dir / "b"));
  EXPECT_EQ(testing::read_file(dir / "b/file"), "x");
  // a was already renamed to b, so it no longer exists.
  EXPECT_EQ(moves.rename(dir / "a", dir / "c"), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(moves.make_durable(dir / "b"));
  // The same error for a folder that is missing.
  EXPECT_EQ(moves.make_durable(dir / "a"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace pellaro::platform
