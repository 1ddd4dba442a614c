/*
 * Tests TaskRunner: spawn runs a task without a result, and submit returns a future carrying the
 * value or the exception. The runner adds workers so that blocked tasks do not hold up others,
 * queues tasks beyond max_workers, retires idle workers after idle_timeout, and starts them again
 * on demand. wait_idle also waits for tasks that tasks spawn. Destroying the runner runs the
 * queued tasks before joining. Gate holds tasks until a test releases them.
 */
#include "lib/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace pellaro {
namespace {

using namespace std::chrono_literals;

constexpr auto generous = 30s;

// A gate that tasks wait behind until the test opens it.
struct Gate {
  std::promise<void> opener;
  // Shared, so any number of tasks can wait on the same opening; open may be called only once,
  // since a promise's value is set only once.
  std::shared_future<void> opened = opener.get_future().share();
  void open() { opener.set_value(); }
  void wait() const { opened.wait(); }
};

// Polls `condition` until it holds or `limit` passes; only for states the runner reaches by
// itself (no timing is asserted, the limit is a generous upper bound).
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = generous) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Checks the condition about every millisecond until the deadline has passed.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TaskRunnerTest, ABlockedTaskDoesNotKeepOthersFromRunning) {
  Gate gate;
  TaskRunner runner;
  std::promise<void> blocked_started;
  runner.spawn([&] {
    blocked_started.set_value();
    gate.wait();
  });
  // The first task now occupies a worker, so the second can only run on another one.
  ASSERT_EQ(blocked_started.get_future().wait_for(generous), std::future_status::ready);

  std::promise<int> answer;
  runner.spawn([&] { answer.set_value(42); });
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(generous), std::future_status::ready);
  EXPECT_EQ(future.get(), 42);
  // Releases the blocked worker so that the runner's destructor can join it.
  gate.open();
}

TEST(TaskRunnerTest, GrowsSoThatManyLongTasksRunAtOnce) {
  // Twenty tasks that only end together can finish only if all of them run at the same time.
  constexpr int count = 20;
  Gate all_running;
  std::atomic<int> running{0};
  TaskRunner runner;
  for (int i = 0; i < count; ++i)
    runner.spawn([&] {
      // The twentieth task to start opens the gate; with fewer than twenty workers running at
      // once, none of them would ever end.
      if (++running == count) all_running.open();
      all_running.wait();
    });
  EXPECT_EQ(all_running.opened.wait_for(generous), std::future_status::ready);
}

TEST(TaskRunnerTest, QueuesBeyondTheWorkerBoundAndRunsEverythingInTheEnd) {
  Gate gate;
  std::atomic<int> finished{0};
  TaskRunner runner(TaskRunner::Options{.max_workers = 2});
  for (int i = 0; i < 5; ++i)
    runner.spawn([&] {
      gate.wait();
      ++finished;
    });
  // Five blocked tasks but at most two workers, so at least three tasks are waiting in the queue.
  EXPECT_LE(runner.worker_count(), 2u);
  gate.open();
  runner.wait_idle();
  EXPECT_EQ(finished, 5);
}

TEST(TaskRunnerTest, IdleWorkersRetire) {
  TaskRunner runner(TaskRunner::Options{.idle_timeout = 10ms});
  runner.submit([] { return 0; }).wait();
  // With a 10 ms idle time-out, the single worker retires soon after its task.
  EXPECT_TRUE(eventually([&] { return runner.worker_count() == 0; }));
  // A retired pool starts a worker again on demand.
  EXPECT_EQ(runner.submit([] { return 7; }).get(), 7);
}

TEST(TaskRunnerTest, SubmitHandsBackTheResultOrTheException) {
  TaskRunner runner;
  EXPECT_EQ(runner.submit([] { return std::string("done"); }).get(), "done");
  auto failing = runner.submit([]() -> int { throw std::runtime_error("no"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(TaskRunnerTest, WaitingForSubmittedWorkInsideATaskDoesNotDeadlock) {
  TaskRunner runner(TaskRunner::Options{.max_workers = 4});
  // The outer task holds a worker while it waits for the inner one, which needs another worker;
  // the bound of four leaves room for it.
  auto outer = runner.submit([&] { return runner.submit([] { return 5; }).get() + 1; });
  ASSERT_EQ(outer.wait_for(generous), std::future_status::ready);
  EXPECT_EQ(outer.get(), 6);
}

TEST(TaskRunnerTest, WaitIdleIncludesTasksSpawnedByTasks) {
  std::atomic<int> done{0};
  TaskRunner runner;
  runner.spawn([&] {
    // Spawned before the outer task ends, so wait_idle must also wait for this 5 ms task; the
    // count reaches 2.
    runner.spawn([&] {
      std::this_thread::sleep_for(5ms);
      ++done;
    });
    ++done;
  });
  runner.wait_idle();
  EXPECT_EQ(done, 2);
}

TEST(TaskRunnerTest, DestructionRunsQueuedTasksAndJoins) {
  std::atomic<int> done{0};
  {
    // A single worker, so most of the ten tasks are still queued when the runner is destroyed; all
    // ten of them still run.
    TaskRunner runner(TaskRunner::Options{.max_workers = 1});
    for (int i = 0; i < 10; ++i)
      runner.spawn([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
  }
  EXPECT_EQ(done, 10);
}

}  // namespace
}  // namespace pellaro
