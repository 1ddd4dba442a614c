#include "platform/opener_linux.h"

#include <sys/wait.h>

#include <vector>

#include "core/error.h"
#include "platform/spawn_settings.h"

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
  auto ran = run_silenced(arguments, true);
  if (!ran) return fail(os_error_text(ran.error()));
  const int status = *ran;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail("Launcher " + quoted_command_line(arguments) + " failed with " +
              describe_status(status));
}

}  // namespace pellaro::platform
