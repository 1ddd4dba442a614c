#include "lib/task_runner.h"

#include <system_error>
#include <utility>

namespace pellaro {

TaskRunner::TaskRunner(Options options) : options_(options) {}

TaskRunner::~TaskRunner() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_ready_.notify_all();
    // Workers drain the queue first; each moves itself to retired_ as it leaves.
    idle_.wait(lock, [this] { return workers_.empty(); });
  }
  join_retired();
}

void TaskRunner::spawn(std::function<void()> task) {
  join_retired();
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // Every idle worker takes one queued task; any task beyond that gets a worker of its own.
  if (queue_.size() <= idle_workers_ || workers_.size() >= options_.max_workers) {
    work_ready_.notify_one();
    return;
  }
  auto self = workers_.emplace(workers_.end());
  try {
    // The new thread blocks on mutex_ until this assignment is done and the lock released.
    *self = std::thread([this, self] { worker_loop(self); });
  } catch (const std::system_error&) {
    workers_.erase(self);
    // With other workers the task waits its turn; with none it could never run, so it is
    // dropped (a dispatched call's responder then rejects the call instead of hanging).
    if (workers_.empty()) {
      dropped = std::move(queue_.back());
      queue_.pop_back();
    }
  }
}

void TaskRunner::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

std::size_t TaskRunner::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void TaskRunner::worker_loop(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      task();
      task = nullptr;  // captured state is released outside the lock
      lock.lock();
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
      continue;
    }
    if (stopping_) break;
    ++idle_workers_;
    const bool has_work = work_ready_.wait_for(lock, options_.idle_timeout,
                                               [this] { return !queue_.empty() || stopping_; });
    --idle_workers_;
    if (!has_work) break;  // idle too long: retire
  }
  retired_.splice(retired_.end(), workers_, self);
  idle_.notify_all();
}

void TaskRunner::join_retired() {
  std::list<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    finished.swap(retired_);
  }
  for (std::thread& thread : finished) thread.join();
}

}  // namespace pellaro
