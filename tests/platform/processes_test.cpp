/*
 * Tests ProcFsProcessList, which lists executable paths by reading the exe link inside each
 * all-digit entry of a root folder laid out like /proc. The fixture builds such a root in a
 * temporary folder, with each process as a directory holding an exe symlink. The last test reads
 * the real /proc instead.
 */
#include "platform/processes_linux.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pellaro::platform {
namespace {

namespace fs = std::filesystem;

class ProcFsProcessListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pellaro-proc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A stand-in process entry: root/name/exe, a link to `target`.
  void add_process(const std::string& name, const std::string& target) {
    fs::create_directories(root_ / name);
    fs::create_symlink(target, root_ / name / "exe");
  }

  fs::path root_;
};

TEST_F(ProcFsProcessListTest, ReadsTheExecutableLinkOfEveryNumberedEntry) {
  const std::string long_target = "/games/" + std::string(600, 'x') + "/run";  // beyond the first read
  add_process("1", "/usr/bin/init");
  // Link targets come back as written, including a " (deleted)" suffix.
  add_process("4242", "/data/games/puzzle/bin/puzzle (deleted)");
  add_process("77", long_target);
  // Not processes: names that are not all digits, and a process without a readable link.
  add_process("self", "/usr/bin/self");
  add_process("12a", "/usr/bin/odd");
  // "99" is numbered but has no exe link, so it is skipped without failing the whole listing.
  fs::create_directories(root_ / "99");
  // A plain file at the root is not a process entry.
  std::ofstream(root_ / "version") << "not a folder";

  auto paths = ProcFsProcessList(root_).executable_paths();
  // The listing's order follows directory iteration, so it is sorted before the comparison.
  std::sort(paths.begin(), paths.end());
  const std::vector<std::string> expected = {"/data/games/puzzle/bin/puzzle (deleted)", long_target,
                                             "/usr/bin/init"};
  EXPECT_EQ(paths, expected);
}

TEST_F(ProcFsProcessListTest, AMissingRootGivesAnEmptyList) {
  // A root that does not exist gives an empty list rather than an error.
  EXPECT_TRUE(ProcFsProcessList(root_ / "absent").executable_paths().empty());
}

TEST(ProcFsProcessList, TheRealListHoldsThisTestProgram) {
  // The test binary's own path, read through /proc/self/exe, must be among the executables the
  // real /proc lists.
  const auto self = fs::read_symlink("/proc/self/exe").string();
  const auto paths = ProcFsProcessList().executable_paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), self), paths.end()) << self;
}

}  // namespace
}  // namespace pellaro::platform
