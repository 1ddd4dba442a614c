#pragma once
// The process-wide bandwidth limiter shared by every download.
//
// It is a single virtual clock: every block books the time its bytes take at the limit, queued
// after the blocks booked before it, so concurrent downloads together stay at the limit. A block
// that arrives after the booked time has passed starts from the present, so idle time is never
// saved up for a burst later; the first block after an idle spell waits for its own booking.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace pellaro {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  // Stores mbps × 125000 bytes per second and restarts pacing from the next block.
  void set_limit(std::uint32_t mbps);
  // 0 means unlimited.
  std::uint64_t bytes_per_second() const { return bytes_per_second_.load(std::memory_order_relaxed); }

  // Books `n` bytes at `now`: none when no wait is needed (unlimited), else the instant until
  // which the caller must wait before it uses them. A few arithmetic steps under a short lock;
  // allocates nothing.
  std::optional<Instant> acquire(std::uint64_t n, Instant now);

  // Returns when the caller may use `n` bytes: books them at the current instant and sleeps
  // until the booked instant (one already past returns at once).
  void pace(std::uint64_t n);

 private:
  std::atomic<std::uint64_t> bytes_per_second_{0};
  std::mutex mutex_;            // guards next_ only, never held across a sleep
  std::optional<Instant> next_;  // earliest instant for the next block; none after set_limit
};

}  // namespace pellaro
