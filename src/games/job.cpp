/*
 * A mutex-guarded counter lets threads sleep until a later wake: wake bumps it and notifies all
 * waiters, and each wait ends once the counter differs from a ticket.
 */
#include "games/job.h"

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

// A ticket taken earlier also counts wakes made before this call; false means the timeout passed
// with none.
bool WakeSignal::wait_for_wake(Ticket ticket, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return generation_ != ticket; });
}

bool WakeSignal::wait_for_wake(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  const Ticket ticket = generation_;
  return changed_.wait_for(lock, timeout, [&] { return generation_ != ticket; });
}

}  // namespace pellaro
