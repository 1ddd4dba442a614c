#include "lib/job.h"

namespace pellaro {

WakeSignal::Ticket WakeSignal::ticket() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void WakeSignal::wake() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

bool WakeSignal::wait_for_wake(Ticket ticket, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return generation_ != ticket; });
}

bool WakeSignal::wait_for_wake(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  const Ticket ticket = generation_;
  return changed_.wait_for(lock, timeout, [&] { return generation_ != ticket; });
}

api::Steering job_steering(const GameJob& job) {
  if (job.is_cancelled()) return api::Steering::cancel;
  if (job.is_paused()) return api::Steering::pause;
  return api::Steering::proceed;
}

AppError cancelled_error() { return make_error("cancelled", "Download cancelled."); }

// The ticket is taken before the flags are read, so a wake-up that comes between the look and
// the sleep ends the sleep at once instead of being missed.
Result<void> wait_while_paused(const GameJob& job, std::chrono::milliseconds recheck) {
  for (;;) {
    const auto ticket = job.notify.ticket();
    if (job.is_cancelled()) return fail(cancelled_error());
    if (!job.is_paused()) return {};
    job.notify.wait_for_wake(ticket, recheck);
  }
}

}  // namespace pellaro
