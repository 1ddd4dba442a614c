/*
 * Tests WakeSignal's tickets. A wake that comes after a ticket was taken ends a wait on that
 * ticket, even when the wake comes before the wait begins. A wake that comes before the ticket, or
 * before a wait without a ticket, is not counted.
 */
#include "lib/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pellaro {
namespace {

using namespace std::chrono_literals;

TEST(WakeSignalTest, WakeEndsAWaitThatBeganBeforeIt) {
  WakeSignal signal;
  std::atomic<bool> waiting{false};
  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    // Taken before waiting is set, so the main thread's wake always comes after the ticket.
    const auto ticket = signal.ticket();
    waiting = true;
    woken = signal.wait_for_wake(ticket, 60s);
  });
  while (!waiting) std::this_thread::yield();
  signal.wake();
  waiter.join();  // would take a minute if the wake-up were lost
  EXPECT_TRUE(woken);
}

TEST(WakeSignalTest, AWakeBetweenTicketAndWaitIsNotMissed) {
  WakeSignal signal;
  const auto ticket = signal.ticket();
  signal.wake();
  EXPECT_TRUE(signal.wait_for_wake(ticket, 60s));
}

TEST(WakeSignalTest, WithoutAWakeTheWaitEndsAtItsTimeOut) {
  WakeSignal signal;
  signal.wake();  // before the wait began: not counted
  // The wake above came before this wait, so the wait runs out; the same holds for a ticket taken
  // after the wake.
  EXPECT_FALSE(signal.wait_for_wake(1ms));
  EXPECT_FALSE(signal.wait_for_wake(signal.ticket(), 1ms));
}

}  // namespace
}  // namespace pellaro
