#pragma once
// Sleeping until an instant without the kernel's default timer slack.
#include <chrono>

namespace pellaro {

// Returns at `until` or soon after (at once when it has passed). The kernel lets a sleeping
// thread oversleep by its timer slack (50 µs by default) to batch wake-ups; paced transfers lose
// every oversleep, so the calling thread asks for the tightest slack first.
void sleep_precisely_until(std::chrono::steady_clock::time_point until);

}  // namespace pellaro
