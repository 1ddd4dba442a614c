#pragma once
// Runs the bodies of asynchronous commands. Installs and verifications hold a worker for minutes,
// so a fixed pool would let them starve short commands: this pool starts another worker whenever
// a task arrives and no worker is free, and lets workers that stay idle retire.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>

#include "core/result.h"

namespace pellaro {

class TaskRunner {
 public:
  struct Options {
    // Far above realistic load (a handful of installs plus short commands); past it tasks queue.
    std::size_t max_workers = 256;
    // How long a worker waits for new work before it retires.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  };

  TaskRunner() : TaskRunner(Options{}) {}
  explicit TaskRunner(Options options);
  // Runs every task already spawned to its end, then joins the workers. A task that never ends
  // therefore blocks destruction; release it first.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts `task` on a worker and returns at once; nothing waits for it. A task must not throw.
  void spawn(std::function<void()> task);

  // Runs `work` on a worker and hands back its result (or exception) through a future. Waiting
  // on it from inside a task is safe: a busy pool grows instead of deadlocking.
  template <class F>
  auto submit(F work) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto future = packaged->get_future();
    spawn([packaged] { (*packaged)(); });
    return future;
  }

  // Blocks until no task is queued or running. Tasks spawned meanwhile are waited for too.
  void wait_idle();

  // For tests and diagnostics.
  std::size_t worker_count() const;

 private:
  void worker_loop(std::list<std::thread>::iterator self);
  void join_retired();

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> workers_;
  std::list<std::thread> retired_;  // finished threads not joined yet
  std::size_t idle_workers_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

// Runs `work`, which answers a Result, on a worker of `tasks` and waits for its answer: the long
// file work of a command (removals, hashing) leaves the command's own task free to be waited on.
// Without a pool (some tools) `work` runs here. A `work` that throws answers `internal` with the
// exception's text.
template <class F>
auto run_blocking(TaskRunner* tasks, F work) -> std::invoke_result_t<F> {
  try {
    if (tasks == nullptr) return work();
    return tasks->submit(std::move(work)).get();
  } catch (const std::exception& error) {
    return fail(make_error("internal", error.what()));
  } catch (...) {
    return fail(make_error("internal", "the blocking task failed"));
  }
}

}  // namespace pellaro
