/*
 * Hides the variables set_for_library_helpers added from every program the launcher starts, and
 * builds the null-terminated pointer arrays that posix_spawn takes. run_silenced copies its
 * arguments and the filtered environment into local vectors that must outlive the spawn call,
 * since the pointer arrays point into them.
 */
#include "platform/spawn_settings.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace pellaro::platform {

namespace {

// Names set_for_library_helpers added; written only before other threads run.
std::vector<std::string>& helper_only_names() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

bool sets_variable(std::string_view entry, std::string_view name) {
  // The character right after the name must be '=': for the name "PATH", "PATH=" matches but
  // "PATHX=1" does not.
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

void set_for_library_helpers(const std::string& name, const std::string& value) {
  // A value already set, such as one the user chose, is never recorded here, so children still
  // receive it.
  if (std::getenv(name.c_str()) != nullptr) return;
  if (::setenv(name.c_str(), value.c_str(), 0) == 0) helper_only_names().push_back(name);
}

std::vector<std::string> program_environment() {
  std::vector<std::string> entries;
  // Checks environ itself too, since it may be null.
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    const auto& hidden = helper_only_names();
    if (std::none_of(hidden.begin(), hidden.end(), [&](const std::string& name) { return sets_variable(text, name); }))
      entries.push_back(text);
  }
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

Result<int, int> run_silenced(const std::vector<std::string>& arguments, bool search_path) {
  if (arguments.empty()) return fail(EINVAL);
  // Copied because pointers_to needs writable strings and `arguments` is const.
  std::vector<std::string> words = arguments;
  auto argv = pointers_to(words);

  std::vector<std::string> environment = program_environment();
  auto envp = pointers_to(environment);

  SpawnSettings settings;
  int rc = settings.silence_standard_streams();
  if (rc == 0) rc = settings.close_descriptors_above_standard_streams();
  if (rc == 0) rc = settings.reset_signals();
  if (rc != 0) return fail(rc);
  pid_t pid = 0;
  // glibc reports a program that cannot be executed here, not as the child's status.
  rc = search_path ? posix_spawnp(&pid, argv[0], settings.actions(), settings.attributes(), argv.data(), envp.data())
                   : posix_spawn(&pid, argv[0], settings.actions(), settings.attributes(), argv.data(), envp.data());
  if (rc != 0) return fail(rc);
  int status = 0;
  // Retries only when interrupted; any other wait error is answered as its errno.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errno);
  }
  return status;
}

}  // namespace pellaro::platform
