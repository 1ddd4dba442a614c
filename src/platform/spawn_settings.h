#pragma once
// posix_spawn settings shared by everything the launcher starts (the opener, games).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace pellaro::platform {

// Owns the spawn settings so that every return path releases them. Each step answers 0 or an
// error number.
class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // A clean signal mask and default SIGPIPE handling, since the launcher's blocked and ignored
  // signals would otherwise pass on to the child; `extra_flags` adds spawn flags such as
  // POSIX_SPAWN_SETSID.
  int reset_signals(short extra_flags = 0) {
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    int rc = posix_spawnattr_setsigmask(&attributes_, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes_, &defaults);
    if (rc == 0)
      rc = posix_spawnattr_setflags(
          &attributes_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
    return rc;
  }

  // Standard input, output and error on /dev/null.
  int silence_standard_streams() {
    int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    return rc;
  }

  // Closes every descriptor above the standard streams in the child. The launcher's own are
  // close-on-exec, but its libraries leave some that are not (curl's wake-up socket pairs), and
  // a child would hold those open for as long as it runs.
  int close_descriptors_above_standard_streams() {
    return posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
  }

  int change_dir(const std::filesystem::path& dir) {
    return posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Sets NAME=VALUE in the launcher's environment, for the helper processes that its libraries
// start with that environment (the web view's), unless NAME is set already: a value the user
// chose stays as it is. Programs the launcher starts itself get the environment without it
// (program_environment). Call before the launcher starts threads of its own: changing the
// environment is not safe while another thread reads it.
void set_for_library_helpers(const std::string& name, const std::string& value);

// The environment of every program the launcher starts (a game, the opener, a new launcher):
// the launcher's own, as "NAME=value" entries, without what set_for_library_helpers added.
std::vector<std::string> program_environment();

// Whether an environment entry ("NAME=value") sets the variable `name`.
bool sets_variable(std::string_view entry, std::string_view name);

// Pointers to `texts` followed by a null pointer, as exec and posix_spawn take them; valid while
// `texts` is unchanged.
std::vector<char*> pointers_to(std::vector<std::string>& texts);

// Starts `arguments` (the program first) with its standard streams on /dev/null, no other
// descriptor open and a clean signal mask, never through a shell, and waits for it. Answers its
// wait status, or the error number of why it could not be started or waited for.
// `search_path`: a program name without "/" is looked up on PATH; otherwise it must be a path.
Result<int, int> run_silenced(const std::vector<std::string>& arguments, bool search_path);

}  // namespace pellaro::platform
