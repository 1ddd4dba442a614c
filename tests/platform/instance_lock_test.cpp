/*
 * Tests InstanceLock and claim_or_show across processes. A fork gives each check a second process
 * that competes for the same data folder. While the child runs, the parent can answer show
 * requests through ShowRequests, counting them in shown_. Each child reports its result through
 * its exit status.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace pellaro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = FolderClaim::Outcome;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces XXXXXX in place with a unique name; data is a path inside that folder and
    // is not created here.
    std::string pattern = (fs::temp_directory_path() / "pellaro-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    data_ = fs::path(pattern) / "data";
  }
  void TearDown() override {
    std::error_code ignored;
    // Removes the whole temporary folder, not only data, and ignores errors.
    fs::remove_all(data_.parent_path(), ignored);
  }

  // Runs `work` in a second process and answers its exit status; meanwhile this process answers
  // the show requests that arrive on `requests`, if given.
  int in_second_process(const std::function<int()>& work, ShowRequests* requests = nullptr) {
    const pid_t child = ::fork();
    // The child returns work's result as its exit status; _exit ends it without running the
    // parent's exit handlers.
    if (child == 0) ::_exit(work());
    int status = -1;
    // Checks without blocking whether the child has exited. Until it does, the parent either
    // sleeps 1 ms or waits up to 10 ms for a show request and answers it, so a child that asks to
    // show a window is not left waiting.
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (!requests) {
        ::usleep(1000);
        continue;
      }
      pollfd waiting{requests->fd(), POLLIN, 0};
      if (::poll(&waiting, 1, 10) == 1) requests->answer_one([this] { ++shown_; });
    }
    // -1 when the child did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path data_;
  int shown_ = 0;
};

TEST_F(InstanceLockTest, OneProcessHoldsTheFolderUntilItLetsGo) {
  auto second_takes = [&] {
    auto lock = InstanceLock::try_take(data_);
    // Exit status 0 if the child got the lock, 1 otherwise.
    return lock.ok() && lock->has_value() ? 0 : 1;
  };
  {
    auto held = InstanceLock::try_take(data_);
    ASSERT_TRUE(held.ok()) << held.error();
    ASSERT_TRUE(held->has_value());
    // This process holds the lock until the end of the block; after that, a second process takes
    // it.
    EXPECT_EQ(in_second_process(second_takes), 1);
  }
  EXPECT_EQ(in_second_process(second_takes), 0);
}

TEST_F(InstanceLockTest, ASecondStartShowsTheHoldersWindowOrFindsTheFolderHeld) {
  struct Case {
    const char* name;
    bool holder;
    bool holder_listens;
    Outcome outcome;
    int shown;
  };
  const Case cases[] = {
      {"free folder", false, false, Outcome::taken, 0},
      {"a launcher holds it", true, true, Outcome::shown_elsewhere, 1},
      {"a tool holds it and takes no requests", true, false, Outcome::held_elsewhere, 0},
  };
  for (const auto& c : cases) {
    shown_ = 0;
    std::optional<InstanceLock> held;
    std::optional<ShowRequests> requests;
    if (c.holder) {
      // The parent holds the folder, so the child's claim meets a holder.
      held = std::move(InstanceLock::try_take(data_).value());
      ASSERT_TRUE(held) << c.name;
    }
    if (c.holder_listens) {
      auto listening = ShowRequests::listen(data_);
      ASSERT_TRUE(listening.ok()) << listening.error();
      requests.emplace(std::move(listening).value());
    }
    const int outcome = in_second_process(
        [&] { return static_cast<int>(claim_or_show(data_, 0ms).outcome); }, requests ? &*requests : nullptr);
    EXPECT_EQ(outcome, static_cast<int>(c.outcome)) << c.name;
    EXPECT_EQ(shown_, c.shown) << c.name;
  }
}

}  // namespace
}  // namespace pellaro::platform
