/*
 * Tests process start-up. prepare_process runs only inside forked children, because it alters
 * process-wide state: the standard descriptors, the SIGPIPE disposition and the thread's name.
 * Each child reports through its exit code which check failed. Other tests cover App::start
 * loading the saved download limit, fatal_exit and a failing context build ending the process with
 * status 101, and run_context_thread running its builder on another thread with an 8 MiB stack. A
 * thread whose stack cannot be allocated fails at creation.
 */
#include "app/startup.h"
#include "app/app.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pellaro {
namespace {

namespace fs = std::filesystem;

// Creates a uniquely named folder under the system temp directory and removes it recursively when
// destroyed.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pellaro-startup-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Two stat results name the same node only if device, inode and rdev all agree, which is how a
// reopened descriptor is matched to /dev/null.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

// Runs `child` in a forked process and returns its exit status (-1 when it did not exit).
template <class F>
int in_child(F child) {
  const pid_t pid = fork();
  // _exit passes the child's return value straight out and skips atexit handlers, so test
  // framework teardown never runs in the child.
  if (pid == 0) _exit(child());
  int status = 0;
  // Fork failure, a wait error or death by a signal all read as -1. Otherwise only the low 8 bits
  // of the child's code survive, which covers every code used here.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(PrepareProcessTest, ReopensClosedStandardStreamsOnDevNullAndLeavesOpenOnesAlone) {
  // Closes stdout alone, then stdin and stderr, then all three.
  const std::vector<std::vector<int>> closed_sets = {{1}, {0, 2}, {0, 1, 2}};
  for (const auto& closed : closed_sets) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    const int status = in_child([&] {
      struct stat before[3], after[3], dev_null;
      // Each descriptor's node is recorded before closing, so the ones left open can be checked
      // against their original node afterwards.
      for (int fd = 0; fd < 3; ++fd) fstat(fd, &before[fd]);
      for (int fd : closed) close(fd);
      prepare_process();
      // The return codes tell the failures apart: 10 means /dev/null could not be statted, 20 + fd
      // means that descriptor is still closed, and 30 + fd means it points at the wrong node. For
      // example, 31 means stdout is open but not on the expected node.
      if (stat("/dev/null", &dev_null) != 0) return 10;
      for (int fd = 0; fd < 3; ++fd) {
        if (fstat(fd, &after[fd]) != 0) return 20 + fd;
        const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
        const struct stat& expected = was_closed ? dev_null : before[fd];
        if (!same_file(after[fd], expected)) return 30 + fd;
      }
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
}

TEST(PrepareProcessTest, IgnoresSigpipeAndNamesTheThreadMain) {
  const int status = in_child([] {
    prepare_process();
    struct sigaction action {};
    // Passing a null new action only reads the current disposition.
    if (sigaction(SIGPIPE, nullptr, &action) != 0 || action.sa_handler != SIG_IGN) return 1;
    // A write to a pipe without a reader now fails with EPIPE instead of ending the process.
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 2;
    // Closing the read end leaves the pipe without a reader.
    close(pipe_fds[0]);
    if (write(pipe_fds[1], "x", 1) != -1 || errno != EPIPE) return 3;
    // Linux thread names are limited to 16 bytes including the terminating NUL, so this buffer
    // fits any name.
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return 4;
    return std::string(name) == "main" ? 0 : 5;
  });
  EXPECT_EQ(status, 0);
}

class SetupAppTest : public ::testing::Test {
 protected:
  void write_settings(const std::string& text) {
    // Here the data folder is the temporary folder itself, so settings.json sits at its top level.
    std::ofstream(dir.path() / "settings.json", std::ios::binary) << text;
  }

  TempDir dir;
  platform::FixedDataDir data_dir{dir.path()};
  App app{PlatformLayers{.data_dir = &data_dir}, ServiceConfig{"https://pellaro.test", ""}};
  Library& library = app.library();
};

TEST_F(SetupAppTest, WithoutSettingsTheLimitIsZeroAndNoFileIsCreated) {
  // A non-zero rate set beforehand shows that start really set the rate back to 0.
  library.throttle.set_limit(5);  // shows that the hook really sets the limit
  app.start();
  EXPECT_EQ(library.throttle.bytes_per_second(), 0u);
  // The folder stays empty, so start does not write a default settings file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(SetupAppTest, TheSavedLimitIsUsedWithoutTheUpperBound) {
  write_settings(R"({"download_limit_mbps": 20000})");
  app.start();
  // 20000 × 125,000 = 2,500,000,000 bytes per second. Loading keeps values above the 10000 Mbps
  // cap that the set command enforces.
  EXPECT_EQ(library.throttle.bytes_per_second(), std::uint64_t{2'500'000'000});
}

TEST_F(SetupAppTest, AnUnusableDataFolderMeansUnlimited) {
  platform::FailingDataDir failing("no folder");
  // The data folder is swapped after construction and before start, so start sees the failing one.
  app.context().data_dir = &failing;
  library.throttle.set_limit(5);
  app.start();
  EXPECT_EQ(library.throttle.bytes_per_second(), 0u);
}

using StartupDeathTest = ::testing::Test;

TEST_F(StartupDeathTest, FatalExitWritesTheMessageAndEndsWithStatus101) {
  // The anchored pattern requires stderr to hold exactly the message and one newline.
  EXPECT_EXIT(fatal_exit("error while running Pellaro: no display"),
              ::testing::ExitedWithCode(101), "^error while running Pellaro: no display\n$");
}

TEST_F(StartupDeathTest, AFailedContextBuildIsFatal) {
  EXPECT_EXIT(run_context_thread([]() -> Result<void, std::string> { return fail(std::string("no icon")); }),
              ::testing::ExitedWithCode(101),
              "the generated application context failed during its creation: no icon");
}

TEST(RunContextThreadTest, BuildsOnAnotherThreadWithAnEightMebibyteStack) {
  const auto caller = std::this_thread::get_id();
  std::thread::id builder;
  std::size_t stack_size = 0;
  run_context_thread([&]() -> Result<void, std::string> {
    builder = std::this_thread::get_id();
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack_size);
    pthread_attr_destroy(&attributes);
    return {};
  });
  EXPECT_NE(builder, caller);
  // 8,388,608 is 8 × 1024 × 1024. The check is "at least" because the system may report a larger
  // stack than requested.
  EXPECT_GE(stack_size, std::size_t{8'388'608});
}

TEST(RunOnNewThreadTest, AStackThatCannotBeHadFailsAtCreation) {
  bool ran = false;
  // A stack of half the address space cannot be allocated, so the thread is never created. The
  // error records the create stage and a non-zero errno, and the function never runs.
  auto result = run_on_new_thread(SIZE_MAX / 2, [&] { ran = true; });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().stage, ThreadFailure::Stage::create);
  EXPECT_NE(result.error().error_number, 0);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pellaro
