#pragma once
// The process-wide bandwidth limiter shared by every download.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace pellaro {

class Throttle {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Stores mbps × 125000 bytes per second and restarts pacing from the next block.
  void set_limit(std::uint32_t mbps);
  // 0 means unlimited.
  std::uint64_t bytes_per_second() const { return bytes_per_second_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> bytes_per_second_{0};
  std::mutex mutex_;            // guards next_ only, never held across a sleep
  std::optional<Instant> next_;
};

}  // namespace pellaro
