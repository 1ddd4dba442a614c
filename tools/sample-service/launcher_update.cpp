/*
 * Builds an installer image the sample service can offer. After checking that the version is
 * plain, it rebuilds a folder holding an app bundle whose program is a generated shell script. It
 * then packs that folder into an image by spawning mksquashfs, reads the image back into memory
 * and records its download path and SHA-256. A local helper runs external programs with their
 * output discarded and reports a nonzero exit as a one-line failure.
 */
#include "launcher_update.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "digest.h"

// Declared for posix_spawn, so that the child gets this process's environment.
extern char** environ;

namespace pellaro::sample {
namespace {

namespace fs = std::filesystem;

// Runs the program (a path) with its output on /dev/null and waits for it.
Result<void, std::string> run(std::vector<std::string> arguments) {
  // argv points into each string's buffer, so `arguments` is held by value and must stay alive
  // until the spawn. The trailing null ends the list.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // argv[0] is taken as a path as given, because posix_spawn does not search PATH; hence callers
  // pass absolute paths such as /usr/bin/mksquashfs.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail(arguments[0] + ": " + std::strerror(spawned));
  int status = 0;
  // Retries when a signal interrupts the wait; any other error gives up.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(arguments[0] + ": " + std::strerror(errno));
  }
  // Death by a signal counts as failure, as does a nonzero exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(arguments[0] + " failed");
  return {};
}

}  // namespace

bool is_offerable_version(const std::string& version) {
  // Tests only ASCII ranges rather than std::isalnum, so the locale cannot admit other bytes.
  // "1.2-rc_3" passes, while "1 2" and "" fail.
  return !version.empty() && std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

std::string stand_in_program(const std::string& version) {
  // Within double quotes: the version is plain, and the text holds nothing the shell expands.
  const std::string message = "Pellaro " + version + ": installed by the sample service's launcher update.";
  return "#!/bin/sh\n"
         "# A stand-in for Pellaro " + version + ", made by the sample service.\n"
         "echo \"" + message + "\"\n"
         "if [ -n \"${DISPLAY:-}\" ] && command -v xmessage >/dev/null 2>&1; then\n"
         "  exec xmessage -center \"" + message + "\"\n"
         "fi\n";
}

Result<LauncherUpdate, std::string> make_launcher_update(const std::string& version, const fs::path& folder) {
  if (!is_offerable_version(version)) return fail("the update's version " + version + " is not a plain version");
  std::error_code error;
  fs::remove_all(folder, error);
  const fs::path program = folder / "content/Pellaro.app/Contents/MacOS/pellaro";
  fs::create_directories(program.parent_path(), error);
  if (error) return fail("cannot make " + program.parent_path().string() + ": " + error.message());
  std::ofstream(program, std::ios::binary) << stand_in_program(version);
  fs::permissions(program, fs::perms(0755), error);
  if (error) return fail("cannot write " + program.string() + ": " + error.message());

  const fs::path image = folder / ("PellaroDesktop_v" + version + ".dmg");
  auto packed = run({"/usr/bin/mksquashfs", (folder / "content").string(), image.string(), "-noappend",
                     "-no-progress", "-quiet", "-all-root"});
  if (!packed) return fail(packed.error() + " (install squashfs-tools)");
  std::ifstream in(image, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) return fail("cannot read " + image.string());

  auto installer = std::make_shared<const std::string>(bytes.str());
  return LauncherUpdate{version, "/files/PellaroDesktop_v" + version + ".dmg", installer, sha256_hex(*installer)};
}

}  // namespace pellaro::sample
