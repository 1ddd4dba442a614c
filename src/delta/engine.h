#pragma once
// The file-by-file engine: brings an installed game's folder to a build by reading the build
// archive's directory over HTTP ranges, comparing every file with the disk, fetching only the
// files that differ into a staging folder, and moving them into place once the game is closed.
// It serves game_install (update mode) and game_verify (check-all mode).
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "games/catalogue.h"
#include "games/installed.h"

namespace pellaro {

struct AppContext;
struct GameJob;
class Throttle;

struct DeltaOutcome {
  InstalledGame installed;    // the record now in "installed.json"
  std::uint64_t checked = 0;  // files of the game in the archive
  std::uint64_t repaired = 0; // files fetched again, staged copies reused included
};

// games / ("." + slug + ".patch"), where fetched files wait until they are moved into place.
Result<std::filesystem::path> patch_dir(const AppContext& context, std::string_view slug);

// Runs the whole update for the slug's build; call it from a task with the job registered.
// Staged files are kept after a failure and reused by the next run; the caller decides when to
// remove them. Failures include delta_unsupported (the archive cannot be used file by file),
// `session_expired` (the stored session is cleared), `cancelled`, `corrupted`, `bad_build`,
// the transfer's and the file system's errors.
Result<DeltaOutcome> delta_update(const AppContext& context, Throttle& throttle,
                                  std::string_view slug, const Build& build, GameJob& job,
                                  bool check_all);

}  // namespace pellaro
