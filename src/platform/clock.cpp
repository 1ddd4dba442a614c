/*
 * The real clock: instants come from the monotonic steady clock, and sleep_for blocks the calling
 * thread.
 */
#include "platform/clock.h"

#include <thread>

namespace pellaro::platform {

Clock::Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

void SystemClock::sleep_for(std::chrono::milliseconds duration) const { std::this_thread::sleep_for(duration); }

}  // namespace pellaro::platform
