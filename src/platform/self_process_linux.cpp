#include "platform/self_process_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/error.h"
#include "platform/spawn_settings.h"

namespace pellaro::platform {
namespace {

// Every descriptor above the standard streams is closed by the exec, so that the new launcher
// inherits no socket of the old one's web processes, no lock and no half-done download.
void close_on_exec_above_standard_streams() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return;
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::closedir(fds);
}

}  // namespace

Result<std::filesystem::path, std::string> ExecSelfProcess::executable() const {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(os_error_text(error.value()));
  return path;
}

Result<void, std::string> ExecSelfProcess::restart(const std::filesystem::path& executable) {
  std::vector<std::string> words{executable.string()};
  words.insert(words.end(), arguments_.begin(), arguments_.end());
  auto argv = pointers_to(words);
  // The new launcher sets its library helpers' settings again, and only where the user set none.
  std::vector<std::string> environment = program_environment();
  auto envp = pointers_to(environment);

  std::fflush(nullptr);
  close_on_exec_above_standard_streams();
  // The calling worker's blocked signals would otherwise stay blocked in the new launcher.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execve(argv[0], argv.data(), envp.data());
  return fail(os_error_text(errno));
}

}  // namespace pellaro::platform
