#include "core/precise_sleep.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <thread>

namespace pellaro {

namespace {

// Set once per thread; a failure only costs accuracy.
void tighten_timer_slack() {
#ifdef __linux__
  thread_local const bool tightened = ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
  (void)tightened;
#endif
}

}  // namespace

void sleep_precisely_until(std::chrono::steady_clock::time_point until) {
  if (std::chrono::steady_clock::now() >= until) return;
  tighten_timer_slack();
  std::this_thread::sleep_until(until);
}

}  // namespace pellaro
