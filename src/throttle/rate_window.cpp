#include "throttle/rate_window.h"

#include <cmath>
#include <limits>

namespace pellaro {

std::uint64_t RateWindow::measure_rate(std::uint64_t downloaded, Instant now) {
  samples_.emplace_back(now, downloaded);
  // A sample exactly `span` old stays; two samples always stay, so that after a long stall the
  // rate is still measured across it.
  while (samples_.size() > 2 && now - samples_.front().first > span) samples_.pop_front();

  const auto& [oldest_at, oldest_count] = samples_.front();
  const double age = std::chrono::duration<double>(now - oldest_at).count();
  if (age < min_age_seconds) return 0;
  const std::uint64_t grown = downloaded - oldest_count;
  return saturating_rate(static_cast<double>(grown) / age);
}

std::uint64_t saturating_rate(double rate) {
  if (std::isnan(rate) || rate <= 0) return 0;
  // 2^64 is the first double above the maximum; converting it or anything larger is undefined.
  constexpr double beyond_max = 18446744073709551616.0;
  if (rate >= beyond_max) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

}  // namespace pellaro
