#include "throttle/throttle.h"

#include "core/precise_sleep.h"

namespace pellaro {

void Throttle::set_limit(std::uint32_t mbps) {
  // The store happens before the reset on purpose: a block booked in between is paced at the new
  // rate from the old booking, and every block after the reset starts afresh.
  bytes_per_second_.store(std::uint64_t{mbps} * 125000, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  next_.reset();
}

std::optional<Throttle::Instant> Throttle::acquire(std::uint64_t n, Instant now) {
  const std::uint64_t rate = bytes_per_second();
  if (rate == 0) return std::nullopt;

  const double seconds = static_cast<double>(n) / static_cast<double>(rate);
  const auto booking =
      std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));

  std::lock_guard lock(mutex_);
  const Instant base = next_ && *next_ > now ? *next_ : now;
  next_ = base + std::chrono::duration_cast<Clock::duration>(booking);
  return next_;
}

void Throttle::pace(std::uint64_t n) {
  auto until = acquire(n, Clock::now());
  if (until) sleep_precisely_until(*until);
}

}  // namespace pellaro
