#pragma once
// The second half of a full download: unpacking the verified archive in the staging folder,
// finding the folder that holds the game's program, swapping it in as the game's folder once the
// game is closed, and recording the installation.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "games/catalogue.h"
#include "games/installed.h"

namespace pellaro {

struct AppContext;
struct GameJob;

inline constexpr std::string_view incomplete_build_message =
    "The game files are incomplete. Please contact Pellaro support.";

// Unpacks `archive` into staging/"files", moves the game root to games/slug (replacing what was
// there once no process runs from it) and records {version, executable, bytes unpacked} in the
// game's manifest and in "installed.json". `count` is the archive's size, sent as progress.
// Failures: the extraction's and listing's errors, `io` for the folders, `bad_build` (message
// incomplete_build_message) when the program is missing, `cancelled` while the game still runs,
// the record errors.
Result<InstalledGame> install_archive(const AppContext& context, std::string_view slug, const Build& build,
                                      GameJob& job, const std::filesystem::path& staging,
                                      const std::filesystem::path& archive,
                                      const std::filesystem::path& games, std::uint64_t count);

}  // namespace pellaro
