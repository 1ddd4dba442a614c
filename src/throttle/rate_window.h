#pragma once
// The moving window behind a download's bytes-per-second figure. One per download, owned by the
// task that runs it, so it needs no lock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace pellaro {

class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  // Samples older than this are dropped, as long as two samples remain.
  static constexpr std::chrono::seconds span{4};
  // Below this age of the oldest sample the figure would be noise: the rate is 0.
  static constexpr double min_age_seconds = 0.2;

  // Records `downloaded` (the bytes so far) now and answers the average rate since the oldest
  // kept sample, in bytes per second.
  std::uint64_t measure_rate(std::uint64_t downloaded) { return measure_rate(downloaded, Clock::now()); }
  // The same at a given instant; instants must not go back between calls.
  std::uint64_t measure_rate(std::uint64_t downloaded, Instant now);

  // Within one window the counts only grow: clear it when the count starts again from 0 and
  // after every pause.
  void clear() { samples_.clear(); }
  std::size_t size() const { return samples_.size(); }

 private:
  std::deque<std::pair<Instant, std::uint64_t>> samples_;
};

// `rate` as an unsigned 64-bit count: the fraction cut off, negative or undefined values 0,
// values beyond the type's range its maximum.
std::uint64_t saturating_rate(double rate);

}  // namespace pellaro
