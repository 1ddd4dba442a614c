#include "games/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/ascii.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/path_rules.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "games/installed.h"
#include "games/library.h"
#include "lib/context.h"
#include "lib/task_runner.h"
#include "platform/opener.h"

namespace pellaro {
namespace {

namespace stdfs = std::filesystem;

AppError busy_updating() {
  return make_error("busy", "This game is being updated. It will be ready in a moment.");
}

bool is_program_magic(const std::array<unsigned char, 4>& head, ssize_t length) {
  static constexpr std::array<std::array<unsigned char, 4>, 4> magics = {{
      {0x7F, 'E', 'L', 'F'},    // ELF
      {0xCE, 0xFA, 0xED, 0xFE},  // Mach-O, 32-bit
      {0xCF, 0xFA, 0xED, 0xFE},  // Mach-O, 64-bit
      {0xCA, 0xFE, 0xBA, 0xBE},  // universal binary
  }};
  if (length == 4 && std::find(magics.begin(), magics.end(), head) != magics.end()) return true;
  return length >= 2 && head[0] == '#' && head[1] == '!';
}

// The text after the last "." of the file name; empty when there is none or when the name's
// only "." is its first character.
std::string extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The program's path inside the game folder, when `executable` is a plain relative path.
std::optional<stdfs::path> program_path(const stdfs::path& game_folder, const std::string& executable) {
  auto components = path_rules::plain_relative_names(executable);
  if (!components) return std::nullopt;
  stdfs::path path = game_folder;
  for (const auto& component : *components) path /= component;
  return path;
}

// Gives every regular file under `game_folder` to ensure_executable. Symbolic links are never
// followed; folders and entries that cannot be read are skipped.
void make_programs_executable(const stdfs::path& game_folder) {
  std::vector<stdfs::path> folders{game_folder};
  while (!folders.empty()) {
    const stdfs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code error;
    for (stdfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code kind_error;
      // From the listing's own type where it gives one, else lstat.
      const auto kind = it->symlink_status(kind_error).type();
      if (kind_error) continue;
      if (kind == stdfs::file_type::regular) (void)ensure_executable(it->path());
      else if (kind == stdfs::file_type::directory) folders.push_back(it->path());
    }
  }
}

bool has_metadata(const stdfs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string path_to_string(const stdfs::path& path) { return decode_utf8_lossy(path.native()); }

bool is_game_running(const platform::ProcessList& processes, const stdfs::path& folder) {
  std::vector<std::string> prefixes{path_to_string(folder) + "/"};
  std::error_code error;
  if (auto canonical = stdfs::canonical(folder, error); !error) prefixes.push_back(path_to_string(canonical) + "/");
  for (const auto& executable : processes.executable_paths()) {
    const std::string text = decode_utf8_lossy(executable);
    for (const auto& prefix : prefixes)
      if (text.starts_with(prefix)) return true;
  }
  return false;
}

Result<bool> is_game_running(const AppContext& context, const stdfs::path& folder) {
  if (!context.processes) return fail(missing_layer("process list"));
  return is_game_running(*context.processes, folder);
}

Result<void> ensure_executable(const stdfs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail(file_op_error_errno(errno));
  if (!S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0111) return {};

  // O_NOFOLLOW and fchmod on this descriptor: a link swapped in after the lstat above can neither
  // be read through nor have its target's permissions changed.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return fail(file_op_error_errno(errno));
  std::array<unsigned char, 4> head{};
  ssize_t length;
  do {
    length = ::read(file.get(), head.data(), head.size());
  } while (length < 0 && errno == EINTR);
  if (length < 0) return fail(file_op_error_errno(errno));

  const std::string name = path.filename().native();
  const bool program = is_program_magic(head, length) || extension_of(name) == "sh";
  if (!program) return {};
  if (::fchmod(file.get(), (info.st_mode & 07777) | 0111) != 0) return fail(file_op_error_errno(errno));
  return {};
}

platform::SpawnRequest launch_request(const stdfs::path& program) {
  const std::string extension = ascii_lower(extension_of(program.filename().native()));
  const stdfs::path working_dir = program.parent_path();
  if (extension == "sh") return {"/bin/sh", {program.native()}, working_dir};
  if (extension == "app") return {"open", {"-n", program.native()}, working_dir};
  return {program.native(), {}, working_dir};
}

Result<void> game_launch(const AppContext& context, Library& library, std::string_view slug) {
  auto found = find_installed_game(context, slug);
  if (!found) return fail(std::move(found).error());
  if (library.job_is_installing(std::string(slug))) return fail(busy_updating());
  auto running = is_game_running(context, found->folder);
  if (!running) return fail(std::move(running).error());
  if (*running) return fail(make_error("already_running", "This game is already running."));

  auto program = program_path(found->folder, found->record.executable);
  if (!program) return fail(make_error("bad_build", "This game is misconfigured. Try reinstalling it."));
  if (!has_metadata(*program))
    return fail(make_error("missing_files", "Some game files are missing. Reinstall the game to fix it."));

  // Archives do not always keep execute bits; a program without them could not start.
  if (!context.spawner) return fail(missing_layer("spawner"));
  make_programs_executable(found->folder);
  auto started = context.spawner->start(launch_request(*program));
  if (!started) return fail(make_error("launch_failed", "The game couldn't start: " + started.error()));
  return {};
}

Result<void> game_uninstall(const AppContext& context, Library& library, std::string_view slug) {
  // The game stays reserved for the whole removal: an install that starts meanwhile answers busy
  // instead of losing the folders it creates.
  JobRegistration reservation(library, std::string(slug));
  if (!reservation) return fail(make_error("busy", "Wait for the installation to finish."));
  auto found = find_installed_game(context, slug);
  if (!found) return fail(std::move(found).error());
  auto running = is_game_running(context, found->folder);
  if (!running) return fail(std::move(running).error());
  if (*running) return fail(make_error("game_running", "Close the game before uninstalling it."));

  if (has_metadata(found->folder)) {
    // Removing a large game takes a while: it runs on the blocking pool, not the command's task.
    auto removed = run_blocking(context.tasks, [folder = found->folder] { return fs::remove_tree(folder); });
    if (!removed) return removed;
  }
  auto manifest = manifest_path(context, slug);
  if (!manifest) return fail(std::move(manifest).error());
  (void)fs::remove_file(*manifest);  // a missing or stuck manifest does not keep the game
  // Saved even when the record was gone already, so that a half-finished removal completes.
  return update_installed_games(context, [&](InstalledGames& games) { games.erase(std::string(slug)); });
}

Result<void> game_open_folder(const AppContext& context, std::string_view slug) {
  auto found = find_installed_game(context, slug);
  if (!found) return fail(std::move(found).error());
  if (!context.opener) return fail(missing_layer("opener"));
  auto opened = context.opener->open(found->folder.native());
  if (!opened) return fail(make_error("open_failed", opened.error()));
  return {};
}

}  // namespace pellaro
