/*
 * Process start-up on POSIX. prepare_process repairs the standard descriptors and the signal
 * setup, and setup_app applies the saved download limit. run_context_thread runs the context build
 * on a large-stack thread through run_on_new_thread. Any thread or build failure goes to
 * fatal_exit, which writes one line to stderr and ends the process with status 101.
 */
#include "app/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>

#include "games/library.h"
#include "settings/settings.h"

namespace pellaro {

namespace {

void reopen_on_dev_null_if_closed(int fd) {
  // Only a descriptor that fcntl reports as EBADF is replaced; an open descriptor, or any other
  // fcntl error, leaves it as it is.
  if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  const int opened = open("/dev/null", O_RDWR);
  // open returns the lowest free descriptor. With 0 and 2 closed, the call for 0 gets 0 directly
  // and the call for 2 gets 2, so neither needs dup2.
  if (opened == -1 || opened == fd) return;
  // A lower descriptor was free too; put /dev/null exactly where it is needed.
  dup2(opened, fd);
  close(opened);
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    // A write interrupted by a signal is retried; any other error, or a write of zero bytes, gives
    // up, because there is nowhere left to report the failure.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    // A partial write advances through the text, so the loop ends only when every byte is written
    // or writing fails.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void* run_work(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) reopen_on_dev_null_if_closed(fd);
  std::signal(SIGPIPE, SIG_IGN);
  pthread_setname_np(pthread_self(), "main");
}

void setup_app(AppContext& context) {
  apply_saved_limit(*context.data_dir, context.library->throttle);
}

void fatal_exit(std::string_view message) {
  std::string line(message);
  line += '\n';
  write_all(STDERR_FILENO, line);
  // _Exit skips atexit handlers and static destructors, so threads that are still running never
  // meet globals that are being torn down.
  std::_Exit(fatal_exit_status);
}

Result<void, ThreadFailure> run_on_new_thread(std::size_t stack_bytes,
                                              const std::function<void()>& work) {
  using Stage = ThreadFailure::Stage;
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes)) return fail(ThreadFailure{Stage::create, error});
  // An error from setting the stack size takes the place of pthread_create's result. The
  // attributes are then destroyed on every path, and that failure reports as the create stage.
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (!error)
    error = pthread_create(&thread, &attributes, run_work, const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attributes);
  if (error) return fail(ThreadFailure{Stage::create, error});
  if (const int join_error = pthread_join(thread, nullptr))
    return fail(ThreadFailure{Stage::join, join_error});
  return {};
}

void run_context_thread(const std::function<Result<void, std::string>()>& build) {
  // This stays empty only when the thread never ran. In that case `ran` has failed and fatal_exit
  // never returns, so outcome is dereferenced below only after a successful join.
  std::optional<Result<void, std::string>> outcome;
  auto ran = run_on_new_thread(context_stack_bytes, [&] {
    // An exception must not cross the thread's C boundary; it is a failed build like any other.
    try {
      outcome.emplace(build());
    } catch (const std::exception& error) {
      outcome.emplace(fail(std::string(error.what())));
    }
  });
  if (!ran) {
    const ThreadFailure& failure = ran.error();
    if (failure.stage == ThreadFailure::Stage::create)
      fatal_exit("unable to create thread with 8MiB stack: " + os_error_text(failure.error_number));
    fatal_exit("failed to join thread: " + os_error_text(failure.error_number));
  }
  if (!outcome->ok())
    fatal_exit("the generated application context failed during its creation: " +
               outcome->error());
}

}  // namespace pellaro
