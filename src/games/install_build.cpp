#include "games/install_build.h"

#include <sys/stat.h>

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

}  // namespace

Result<InstalledGame> install_archive(const AppContext& context, std::string_view slug, const Build& build,
                                      GameJob& job, const stdfs::path& staging, const stdfs::path& archive,
                                      const stdfs::path& games, std::uint64_t count) {
  const stdfs::path extraction = staging / partial_extraction_name;
  (void)fs::remove_tree(extraction);  // an earlier attempt may have left it
  RefusedLinks refused;
  auto unpacked = extract_archive(archive, extraction, build.executable, &refused);
  if (!unpacked) {
    // A part of the game is of no use to the next attempt, which unpacks the kept archive
    // again; when the disk ran full, leaving it would keep the disk full.
    (void)fs::remove_tree(extraction);
    return fail(std::move(unpacked).error());
  }

  // The game's folder is where the listing finds it, so that the manifest's keys, and every
  // update and verification after, start from the same folder as the files.
  auto listing = list_archive(archive, build.executable, build.version);
  if (!listing) return fail(std::move(listing).error());
  stdfs::path root = extraction;
  for (const auto& name : listing->top) root /= name;
  if (!path_exists(root / build.executable)) {
    return fail(make_error("bad_build", std::string(incomplete_build_message)));
  }
  Manifest& manifest = listing->manifest;
  manifest.refused_links = std::move(refused);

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
  stdfs::rename(root, destination, error);
  if (error) return fail(file_op_error(error));
  // The records below say that these files are in place, and an update trusts what they list.
  PELLARO_TRY_VOID(fs::flush_file_system(destination));

  if (auto written = write_manifest(context, slug, manifest); !written) return fail(std::move(written).error());
  InstalledGame installed{build.version, build.executable, *unpacked};
  auto recorded = update_installed_games(context, [&](InstalledGames& records) {
    records.insert_or_assign(std::string(slug), installed);
  });
  if (!recorded) return fail(std::move(recorded).error());
  return installed;
}

}  // namespace pellaro
