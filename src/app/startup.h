#pragma once
// Start-up pieces that need no window: preparing the process, the setup hook, the fatal exit
// and the large-stack thread on which the launcher builds its context.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lib/context.h"

namespace pellaro {

// Before anything else: each of fd 0, 1 and 2 that is closed is opened on "/dev/null" (so that
// later files never land on them), SIGPIPE is ignored (writes to a closed pipe fail with EPIPE
// instead of ending the process) and the calling thread is named "main".
void prepare_process();

// The setup hook, run once on the main thread when the application is ready: hands the saved
// download limit to the bandwidth limiter of `context.library`. Cannot fail: an unreadable or
// missing settings file means the limit 0 (unlimited), and the saved value is used unchecked.
void setup_app(AppContext& context);

// Exit status of every fatal start-up path.
inline constexpr int fatal_exit_status = 101;

// Writes `message` and a newline to the standard error and ends the process at once with status
// 101, without running exit handlers or destructors (other threads may still be running).
[[noreturn]] void fatal_exit(std::string_view message);

// Stack of the thread that builds the application context.
inline constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

struct ThreadFailure {
  enum class Stage { create, join } stage;
  int error_number;
  bool operator==(const ThreadFailure&) const = default;
};

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it to end.
Result<void, ThreadFailure> run_on_new_thread(std::size_t stack_bytes,
                                              const std::function<void()>& work);

// Runs `build` on a new thread with an 8 MiB stack and waits for it. Fatal (status 101) when the
// thread cannot be started ("unable to create thread with 8MiB stack: …"), when waiting for it
// fails, and when `build` reports a failure.
void run_context_thread(const std::function<Result<void, std::string>()>& build);

}  // namespace pellaro
