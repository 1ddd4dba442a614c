#include "platform/opener_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "core/error.h"
#include "platform/spawn_settings.h"

extern char** environ;

namespace pellaro::platform {
namespace {

// Each argument in double quotes, separated by spaces: "xdg-open" "https://…".
std::string quoted_command_line(const std::vector<std::string>& arguments) {
  std::string line;
  for (const auto& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += '"';
    for (char c : argument) {
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

std::string describe_status(int status) {
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "exit status: " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

Result<void, std::string> SystemOpener::open(const std::string& target) {
  // xdg-open takes no "--" to end its options, so a target that looks like one is refused here.
  if (!target.empty() && target.front() == '-')
    return fail("Refusing to open \"" + target + "\": it would be read as an option");
  std::vector<std::string> arguments = {program_, target};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  SpawnSettings settings;
  int rc = settings.silence_standard_streams();
  if (rc == 0) rc = settings.reset_signals();
  if (rc != 0) return fail(os_error_text(rc));
  pid_t pid = 0;
  rc = posix_spawnp(&pid, program_.c_str(), settings.actions(), settings.attributes(), argv.data(),
                    environ);
  if (rc != 0) return fail(os_error_text(rc));

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail("Launcher " + quoted_command_line(arguments) + " failed with " +
              describe_status(status));
}

}  // namespace pellaro::platform
