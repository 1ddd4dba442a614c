#include "platform/spawn_linux.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/error.h"
#include "platform/spawn_settings.h"

namespace pellaro::platform {
namespace {

// What execvp searches when the environment names no search path.
constexpr std::string_view default_search_path = "/bin:/usr/bin";

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The value of NAME in "NAME=value" entries.
std::optional<std::string> lookup(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment) {
    if (sets_variable(entry, name)) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Waits for the child on a detached thread, so that its exit status is collected and it does not
// stay behind as a zombie. If no thread can be made the child is left to be collected when the
// launcher exits; the game itself is not affected.
void reap_later(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

Result<std::string, int> find_program(const std::string& program, const std::string& search_path) {
  if (program.empty()) return fail(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  int error = ENOENT;
  std::string_view rest = search_path;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    const std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) error = EACCES;  // there, but not runnable
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail(error);
}

Result<std::int64_t, std::string> SystemSpawner::start(const SpawnRequest& request) {
  std::vector<std::string> environment = environment_ ? *environment_ : program_environment();
  const auto search_path = lookup(environment, "PATH").value_or(std::string(default_search_path));
  auto program_path = find_program(request.program, search_path);
  if (!program_path) return fail(os_error_text(program_path.error()));

  std::vector<std::string> arguments{request.program};
  arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
  auto argv = pointers_to(arguments);
  auto envp = pointers_to(environment);

  SpawnSettings settings;
  // A session of its own, so that signals meant for the launcher's terminal or process group do
  // not reach the game.
  int rc = request.working_dir.empty() ? 0 : settings.change_dir(request.working_dir);
  if (rc == 0) rc = settings.close_descriptors_above_standard_streams();
  if (rc == 0) rc = settings.reset_signals(POSIX_SPAWN_SETSID);
  if (rc != 0) return fail(os_error_text(rc));
  pid_t pid = 0;
  // glibc reports a failed chdir or exec in the child as the return value.
  rc = ::posix_spawn(&pid, program_path->c_str(), settings.actions(), settings.attributes(),
                     argv.data(), envp.data());
  if (rc != 0) return fail(os_error_text(rc));
  reap_later(pid);
  return std::int64_t{pid};
}

}  // namespace pellaro::platform
