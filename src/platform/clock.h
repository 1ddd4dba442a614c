#pragma once
// Monotonic time and timer waits, behind a layer so that tests can step time themselves.
#include <chrono>

namespace pellaro::platform {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) const = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override;
  void sleep_for(std::chrono::milliseconds duration) const override;
};

}  // namespace pellaro::platform
