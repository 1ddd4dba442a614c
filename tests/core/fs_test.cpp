/*
 * Exercises the file helpers in core/fs.h against a real temporary folder: reading, writing in
 * pieces, replacing through a sibling .tmp file, creating folders, removing files and trees, and
 * reading a JSON record from disk. Each failure checked here is expected as an io AppError whose
 * message ends with the system error number, which expect_os_error checks. Each test gets its own
 * folder from SetUp and loses it in TearDown, so tests never see each other's files.
 */
#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace pellaro::fs_test {
namespace {

namespace stdfs = std::filesystem;

// A fresh folder per test, removed afterwards.
class FsTest : public testing::Test {
 protected:
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable string
  // passed through data(); a null return means no folder exists and the ASSERT stops before dir_
  // is set.
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "pellaro-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // remove_all deletes the whole tree, including whatever a failing test left behind.
  void TearDown() override { stdfs::remove_all(dir_); }

  stdfs::path dir_;
};

// The message must carry the real error number at its end.
void expect_os_error(const AppError& error, int number) {
  EXPECT_EQ(error.code, ErrorCode::io);
  EXPECT_TRUE(error.message.starts_with("A file operation failed: ")) << error.message;
  // Checking only the prefix and suffix keeps the helper independent of the system's wording for
  // each number.
  EXPECT_TRUE(error.message.ends_with(" (os error " + std::to_string(number) + ")")) << error.message;
}

TEST_F(FsTest, ReadingFailsWithTheSystemErrorNumber) {
  auto missing = fs::read_file(dir_ / "missing.json");
  ASSERT_FALSE(missing.ok());
  expect_os_error(missing.error(), 2);
  EXPECT_EQ(missing.error().message, "A file operation failed: No such file or directory (os error 2)");

  // The folder itself, passed as a file path, must fail too.
  auto folder = fs::read_file(dir_);
  ASSERT_FALSE(folder.ok());
  expect_os_error(folder.error(), 21);  // EISDIR
}

TEST_F(FsTest, WriteFileCreatesThenTruncatesInPlace) {
  const stdfs::path file = dir_ / "data.bin";
  // The explicit length 9 keeps the embedded zero byte, so the check proves the length comes from
  // the string and not from a terminator.
  const std::string bytes("with\0zero", 9);
  // Writing shorter content after longer content proves the file is truncated; without that the
  // old tail would remain after the nine bytes.
  ASSERT_TRUE(fs::write_file(file, "a longer first content").ok());
  ASSERT_TRUE(fs::write_file(file, bytes).ok());
  EXPECT_EQ(*fs::read_file(file), bytes);
}

TEST_F(FsTest, WritesLongerThanOnePieceKeepEveryByteInOrder) {
  const std::size_t piece = fs::write_piece_size;
  // Sizes straddle one piece boundary (one under, exactly one, one over), then several pieces with
  // a remainder, then 1 MiB.
  for (std::size_t size : {piece - 1, piece, piece + 1, 3 * piece + 7, std::size_t{1} << 20}) {
    std::string bytes(size, '\0');
    // Neighbouring bytes differ and the pattern shifts every 251 bytes (i=1 gives 7, i=251 gives
    // 1758 & 0xFF = 222), so a piece dropped, doubled or out of order changes the content.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    const stdfs::path file = dir_ / ("piece-" + std::to_string(size));
    ASSERT_TRUE(fs::write_file(file, bytes).ok()) << size;
    EXPECT_EQ(*fs::read_file(file), bytes) << size;
  }
}

TEST_F(FsTest, WritingUnderARegularFileFails) {
  ASSERT_TRUE(fs::write_file(dir_ / "plain", "x").ok());
  auto written = fs::write_file(dir_ / "plain" / "child", "y");
  ASSERT_FALSE(written.ok());
  expect_os_error(written.error(), 20);  // ENOTDIR
}

TEST_F(FsTest, ReplaceFileSwapsContentAndLeavesNoTemporaryFile) {
  const stdfs::path target = dir_ / "installed.json";
  // The temporary file sits beside the target with .tmp appended, so the final rename stays within
  // one folder.
  EXPECT_EQ(fs::temporary_path_for(target), dir_ / "installed.json.tmp");
  ASSERT_TRUE(fs::replace_file(target, "old").ok());
  ASSERT_TRUE(fs::replace_file(target, "new").ok());
  EXPECT_EQ(*fs::read_file(target), "new");
  EXPECT_FALSE(stdfs::exists(fs::temporary_path_for(target)));
}

TEST_F(FsTest, FailedReplaceLeavesTheTargetAsItWas) {
  // A non-empty folder in the target's place cannot be renamed over.
  const stdfs::path target = dir_ / "installed.json";
  // The failed rename must also remove the .tmp written before it, and the folder's contents must
  // stay.
  ASSERT_TRUE(fs::create_folders(target / "inside").ok());
  auto replaced = fs::replace_file(target, "new");
  ASSERT_FALSE(replaced.ok());
  expect_os_error(replaced.error(), 21);  // EISDIR
  EXPECT_TRUE(stdfs::is_directory(target / "inside"));
  EXPECT_FALSE(stdfs::exists(fs::temporary_path_for(target)));
}

TEST_F(FsTest, CreateFoldersMakesMissingParentsAndAcceptsExistingOnes) {
  const stdfs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(fs::create_folders(deep).ok());
  EXPECT_TRUE(stdfs::is_directory(deep));
  // A second call on a path that already exists still succeeds.
  EXPECT_TRUE(fs::create_folders(deep).ok());

  ASSERT_TRUE(fs::write_file(dir_ / "plain", "x").ok());
  // A regular file in the middle of the path gives ENOTDIR.
  auto blocked = fs::create_folders(dir_ / "plain" / "sub");
  ASSERT_FALSE(blocked.ok());
  expect_os_error(blocked.error(), 20);  // ENOTDIR
}

TEST_F(FsTest, RemoveFileReportsAMissingFile) {
  ASSERT_TRUE(fs::write_file(dir_ / "f", "x").ok());
  EXPECT_TRUE(fs::remove_file(dir_ / "f").ok());
  EXPECT_FALSE(stdfs::exists(dir_ / "f"));
  // Unlike remove_tree, removing a file that is already gone is reported as an error (ENOENT).
  auto again = fs::remove_file(dir_ / "f");
  ASSERT_FALSE(again.ok());
  expect_os_error(again.error(), 2);
}

TEST_F(FsTest, RemoveTreeRemovesLinksWithoutFollowingThem) {
  const stdfs::path outside = dir_ / "outside";
  ASSERT_TRUE(fs::create_folders(outside).ok());
  ASSERT_TRUE(fs::write_file(outside / "keep", "kept").ok());
  const stdfs::path tree = dir_ / "tree";
  ASSERT_TRUE(fs::create_folders(tree / "sub").ok());
  ASSERT_TRUE(fs::write_file(tree / "sub" / "file", "x").ok());
  // The link points out of the tree; removing the tree must delete the link itself and leave
  // outside/keep untouched.
  stdfs::create_directory_symlink(outside, tree / "sub" / "link");

  ASSERT_TRUE(fs::remove_tree(tree).ok());
  EXPECT_FALSE(stdfs::exists(tree));
  EXPECT_EQ(*fs::read_file(outside / "keep"), "kept");
  EXPECT_TRUE(fs::remove_tree(tree).ok());  // already gone
}

struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
};
// Registers Point's two fields with the JSON reader so read_record<Point> can parse it.
PELLARO_JSON_RECORD(Point, field("x", &Point::x), field("y", &Point::y));

TEST_F(FsTest, ReadRecordReportsFileAndDamageFailures) {
  const stdfs::path file = dir_ / "point.json";
  // The object spans four lines so the damaged case below has a multi-line position.
  ASSERT_TRUE(fs::write_file(file, "{\n  \"x\": 1,\n  \"y\": -2\n}").ok());
  auto point = fs::read_record<Point>(file);
  ASSERT_TRUE(point.ok()) << point.error().message;
  EXPECT_EQ(point->y, -2);

  auto missing = fs::read_record<Point>(dir_ / "none.json");
  ASSERT_FALSE(missing.ok());
  expect_os_error(missing.error(), 2);

  // Cut in the middle of the object.
  ASSERT_TRUE(fs::write_file(file, "{\n  \"x\": 1,\n  \"y\"").ok());
  auto cut = fs::read_record<Point>(file);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().code, ErrorCode::io);
  EXPECT_TRUE(cut.error().message.starts_with("A local data file is damaged: ")) << cut.error().message;
  EXPECT_TRUE(cut.error().message.ends_with(" at line 3 column 6")) << cut.error().message;
}

}  // namespace
}  // namespace pellaro::fs_test
