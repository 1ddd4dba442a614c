#pragma once
// One long-running job (an install, a verification, an update download), shared between whoever
// steers it and the task that runs it: its wake-up signal, its flags and the waits that honour
// them. Every subsystem with jobs uses these, so they sit below the subsystems.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "api/service_transfer.h"
#include "core/error.h"
#include "core/result.h"

namespace pellaro {

// A broadcast wake-up: every wake() ends every wait that began before it. Waits count wake-ups
// with a generation number, so a waiter that takes its ticket before it tests its condition can
// never miss a wake-up that comes between the test and the wait.
class WakeSignal {
 public:
  using Ticket = std::uint64_t;

  // The current generation; a wait with this ticket ends at the next wake().
  Ticket ticket() const;

  // Wakes every waiter.
  void wake();

  // Blocks until a wake() after `ticket` was taken, or until `timeout` passes. True when woken.
  bool wait_for_wake(Ticket ticket, std::chrono::milliseconds timeout) const;

  // Counts wake-ups from this moment on: wait_for_wake(ticket(), timeout).
  bool wait_for_wake(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Ticket generation_ = 0;
};

// The flags by which the interface steers a job. The running task reads them without a lock;
// relaxed loads and stores suffice because nothing else is ordered by them.
struct GameJob {
  WakeSignal notify;                     // woken by pause, resume and cancel
  std::atomic<bool> cancelled{false};    // set once by game_cancel, never cleared
  std::atomic<bool> paused{false};       // set by game_pause, cleared by game_resume
  std::atomic<bool> installing{false};   // true while the game's files are being replaced

  bool is_cancelled() const { return cancelled.load(std::memory_order_relaxed); }
  bool is_paused() const { return paused.load(std::memory_order_relaxed); }
  bool is_installing() const { return installing.load(std::memory_order_relaxed); }
};

// What a transfer of the job should do now: cancel wins over pause.
api::Steering job_steering(const GameJob& job);

// `cancelled` "Download cancelled."
AppError cancelled_error();

// Period after which a pause looks at the job again even without a wake-up.
inline constexpr std::chrono::milliseconds pause_recheck_period{500};

// Returns when the job is not paused, or with cancelled_error when it is cancelled (cancel wins
// over pause). While paused it sleeps until the job's wake-up or `recheck` passes, then looks
// again.
Result<void> wait_while_paused(const GameJob& job, std::chrono::milliseconds recheck = pause_recheck_period);

}  // namespace pellaro
