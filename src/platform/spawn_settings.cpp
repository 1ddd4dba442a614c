#include "platform/spawn_settings.h"

#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace pellaro::platform {

Result<int, int> run_silenced(const std::vector<std::string>& arguments, bool search_path) {
  if (arguments.empty()) return fail(EINVAL);
  std::vector<std::string> words = arguments;
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  SpawnSettings settings;
  int rc = settings.silence_standard_streams();
  if (rc == 0) rc = settings.reset_signals();
  if (rc != 0) return fail(rc);
  pid_t pid = 0;
  // glibc reports a program that cannot be executed here, not as the child's status.
  rc = search_path ? posix_spawnp(&pid, argv[0], settings.actions(), settings.attributes(), argv.data(), environ)
                   : posix_spawn(&pid, argv[0], settings.actions(), settings.attributes(), argv.data(), environ);
  if (rc != 0) return fail(rc);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errno);
  }
  return status;
}

}  // namespace pellaro::platform
