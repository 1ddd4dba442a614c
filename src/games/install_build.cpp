#include "games/install_build.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/fs.h"
#include "games/archive.h"
#include "games/partial.h"
#include "lib/job.h"
#include "games/progress.h"

namespace pellaro {

namespace {

namespace stdfs = std::filesystem;

// Metadata readable, following symbolic links.
bool path_exists(const stdfs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool is_folder(const stdfs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Result<stdfs::path> find_game_root(const stdfs::path& extraction, std::string_view executable) {
  if (path_exists(extraction / executable)) return extraction;
  std::error_code error;
  stdfs::directory_iterator listing(extraction, error);
  if (error) return fail(file_op_error(error));
  std::optional<stdfs::directory_entry> only;
  std::size_t visible = 0;
  while (auto entry = next_visible_entry(listing)) {
    if (++visible > 1) break;
    only = std::move(entry);
  }
  if (visible == 1 && is_folder(only->path()) && path_exists(only->path() / executable)) return only->path();
  return extraction;
}

Result<InstalledGame> install_archive(const AppContext& context, std::string_view slug, const Build& build,
                                      GameJob& job, const stdfs::path& staging, const stdfs::path& archive,
                                      const stdfs::path& games, std::uint64_t count) {
  const stdfs::path extraction = staging / partial_extraction_name;
  (void)fs::remove_tree(extraction);  // an earlier attempt may have left it
  auto unpacked = extract_archive(archive, extraction);
  if (!unpacked) {
    // A part of the game is of no use to the next attempt, which unpacks the kept archive
    // again; when the disk ran full, leaving it would keep the disk full.
    (void)fs::remove_tree(extraction);
    return fail(std::move(unpacked).error());
  }

  auto root = find_game_root(extraction, build.executable);
  if (!root) return fail(std::move(root).error());
  if (!path_exists(*root / build.executable)) {
    return fail(make_error("bad_build", std::string(incomplete_build_message)));
  }
  auto manifest = list_archive_files(archive, build.executable, build.version);
  if (!manifest) return fail(std::move(manifest).error());

  const stdfs::path destination = games / std::string(slug);
  if (auto closed = wait_until_game_closed(context, slug, job, destination, count); !closed) {
    return fail(std::move(closed).error());
  }
  emit_game_progress(context, slug, GamePhase::installing, count, count, 0);
  // The old manifest describes the folder about to be replaced, and an update takes the files it
  // lists as right without reading them: it goes first, so that a stop before the new one is
  // written (a crash, a kill, a failed write) leaves no manifest, and the next update checks
  // every file by its content.
  auto stale = manifest_path(context, slug);
  if (!stale) return fail(std::move(stale).error());
  std::error_code error;
  stdfs::remove(*stale, error);
  if (error) return fail(file_op_error(error));
  // remove_all removes links themselves, never what they point to.
  stdfs::remove_all(destination, error);
  if (error) return fail(file_op_error(error));
  stdfs::rename(*root, destination, error);
  if (error) return fail(file_op_error(error));
  // The records below say that these files are in place, and an update trusts what they list.
  PELLARO_TRY_VOID(fs::flush_file_system(destination));

  if (auto written = write_manifest(context, slug, *manifest); !written) return fail(std::move(written).error());
  InstalledGame installed{build.version, build.executable, *unpacked};
  auto recorded = update_installed_games(context, [&](InstalledGames& records) {
    records.insert_or_assign(std::string(slug), installed);
  });
  if (!recorded) return fail(std::move(recorded).error());
  return installed;
}

}  // namespace pellaro
