/*
 * Checks Throttle, which turns a limit in megabits per second into bytes per second and books
 * transfers on one shared timeline. acquire books bytes from the later of the given instant and
 * the end of the last booking, and answers when that booking ends, or nothing while unlimited.
 * pace books the same way against the real clock and waits. Each scenario runs its steps in order
 * on one throttle, so each booking sees those made before it.
 */
#include "throttle/throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace pellaro {
namespace {

using namespace std::chrono_literals;
using Instant = Throttle::Instant;
using std::chrono::nanoseconds;

// One step of a scenario: either a new limit, or a booking of `bytes` at t + `at` that must
// answer t + `answer` (none: no wait).
struct Step {
  std::optional<std::uint32_t> set_mbps;
  std::uint64_t bytes = 0;
  nanoseconds at{0};
  // The instant, as an offset from t, at which the booking must end; empty means acquire must
  // answer nothing.
  std::optional<nanoseconds> answer;
};

// A limit step; its bytes and time are unused because the runner only sets the limit and moves on.
Step limit(std::uint32_t mbps) { return {mbps, 0, {}, {}}; }
Step book(std::uint64_t bytes, nanoseconds at, std::optional<nanoseconds> answer) {
  return {std::nullopt, bytes, at, answer};
}

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

class AcquireScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(AcquireScenarios, BookingsAnswerTheExpectedInstants) {
  const Instant t{std::chrono::hours(1)};
  Throttle throttle;
  int index = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    if (step.set_mbps) {
      throttle.set_limit(*step.set_mbps);
      continue;
    }
    const auto answer = throttle.acquire(step.bytes, t + step.at);
    if (!step.answer) {
      EXPECT_FALSE(answer.has_value());
    } else {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ((*answer - t).count(), step.answer->count());
    }
  }
}

// At 8 Mbit/s, 500000 bytes take 0.5 s. The second booking at 100 ms queues behind the first and
// ends at 1000 ms, while the third at 5 s starts from 5 s, not from 1 s, and ends at 5500 ms. At
// the highest limit, 4294967295 × 125000 = 536870911875000 bytes/s, so that many bytes take
// exactly 1 s.
INSTANTIATE_TEST_SUITE_P(
    Throttle, AcquireScenarios,
    ::testing::Values(
        Scenario{"unlimited_never_waits",
                 {book(0, 0ns, {}), book(500000, 0ns, {}), book(UINT64_MAX, 1s, {})}},
        Scenario{"limit_zero_set_explicitly_never_waits", {limit(0), book(1 << 20, 0ns, {})}},
        // 8 Mbit/s = 1000000 bytes/s.
        Scenario{"bookings_queue_and_idle_time_is_not_saved",
                 {limit(8), book(500000, 0ns, 500ms), book(500000, 100ms, 1000ms),
                  book(500000, 5s, 5500ms)}},
        Scenario{"a_booking_exactly_at_the_booked_instant_starts_from_it",
                 {limit(8), book(500000, 0ns, 500ms), book(500000, 500ms, 1000ms)}},
        Scenario{"one_megabit_is_125000_bytes_per_second",
                 {limit(1), book(125000, 0ns, 1s), book(1, 1s, 1s + 8000ns)}},
        Scenario{"a_new_limit_forgets_the_old_bookings",
                 {limit(8), book(500000, 0ns, 500ms), book(500000, 0ns, 1000ms), limit(1),
                  book(125000, 100ms, 1100ms)}},
        Scenario{"limit_zero_turns_pacing_off_at_once",
                 {limit(8), book(5000000, 0ns, 5s), limit(0), book(500000, 1s, {})}},
        // 6 Mbit/s: 1 byte takes 1333.33 ns; 3 Mbit/s: 2666.67 ns (nearest nanosecond).
        Scenario{"durations_round_to_the_nearest_nanosecond",
                 {limit(6), book(1, 0ns, 1333ns), limit(3), book(1, 0ns, 2667ns)}},
        Scenario{"the_highest_limit_books_without_overflow",
                 {limit(UINT32_MAX), book(536870911875000ULL, 0ns, 1s)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Throttle, SetLimitStoresBytesPerSecond) {
  Throttle throttle;
  EXPECT_EQ(throttle.bytes_per_second(), 0u);
  throttle.set_limit(1);
  EXPECT_EQ(throttle.bytes_per_second(), 125000u);
  throttle.set_limit(UINT32_MAX);
  // The largest limit is widened to 64 bits before the multiply, as its product does not fit in 32
  // bits.
  EXPECT_EQ(throttle.bytes_per_second(), std::uint64_t{UINT32_MAX} * 125000);
}

// Downloads on several threads booking at the same instant share one clock: the last booking
// ends exactly when all their bytes have taken their time at the limit.
TEST(Throttle, ConcurrentBookingsQueueOnOneClock) {
  constexpr int threads = 4;
  constexpr int blocks = 1000;
  constexpr std::uint64_t block = 16384;
  Throttle throttle;
  throttle.set_limit(8);  // 1000000 bytes/s: 16384 bytes take exactly 16384 µs
  const Instant t{std::chrono::hours(1)};

  // Each thread keeps the latest end it was given. Every booking uses the same instant t, so only
  // the shared queue separates them.
  std::vector<Instant> latest(threads, t);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      for (int b = 0; b < blocks; ++b) latest[i] = std::max(latest[i], *throttle.acquire(block, t));
    });
  }
  for (auto& worker : workers) worker.join();

  const auto end = *std::max_element(latest.begin(), latest.end());
  // 4 × 1000 × 16384 = 65536000 bytes at 1000000 bytes/s take 65536000 µs; a lost or doubled
  // booking would move this end.
  EXPECT_EQ(end - t, std::chrono::microseconds(threads * blocks * block));
}

TEST(Throttle, PaceReturnsNoEarlierThanTheBooking) {
  Throttle throttle;
  throttle.set_limit(8);
  const auto start = Throttle::Clock::now();
  throttle.pace(100000);  // 0.1 s at 1000000 bytes/s
  // Only a lower bound is checked, since the real clock may run late but pace must not return
  // before its booking ends.
  EXPECT_GE(Throttle::Clock::now() - start, 100ms);
}

TEST(Throttle, PaceWithoutALimitDoesNotBook) {
  Throttle throttle;
  throttle.pace(UINT64_MAX);
  throttle.set_limit(8);
  // Had the unlimited call booked anything, this booking would queue behind it.
  const Instant t{std::chrono::hours(1)};
  // With no earlier booking, 500000 bytes at 8 Mbit/s end exactly 500 ms after t.
  EXPECT_EQ(*throttle.acquire(500000, t) - t, 500ms);
}

}  // namespace
}  // namespace pellaro
