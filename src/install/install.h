#pragma once
// The game_install command: installs the catalogue's current build of a game, resuming a kept
// partial download, under one job per game.
#include <string>

#include "core/result.h"
#include "games/installed.h"

namespace pellaro {

struct AppContext;
class Library;

namespace install_messages {
inline constexpr std::string_view not_available = "This game isn't available for your computer yet.";
inline constexpr std::string_view busy = "This game is already being installed.";
}  // namespace install_messages

// Looks the game's build up in the catalogue (`not_available` without one), registers the job
// (`busy` when the game has one), then updates an installed game file by file or, when that
// cannot be done, downloads and installs the whole build. On success and on
// `cancelled`, `corrupted` and `bad_build` the game's staging folders are removed — before the
// job is unregistered, so that a new install of the game cannot start in a folder that this one
// is still removing. After any other failure they stay for the next attempt to resume.
Result<InstalledGame> game_install(const AppContext& context, Library& library, const std::string& slug);

}  // namespace pellaro
