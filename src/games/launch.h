#pragma once
// Starting, removing and opening an installed game, and the checks other parts of the library
// share: whether a game runs, and giving a program file its execute bits.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/processes.h"
#include "platform/spawn.h"

namespace pellaro {

struct AppContext;
class Library;

// The path's text, with byte sequences that are not UTF-8 replaced by U+FFFD.
std::string path_to_string(const std::filesystem::path& path);

// True when a running process's executable lies inside `folder` (given as it is or with every
// link resolved). A game started through "/bin/sh" runs as the shell and is not seen. Never fails.
bool is_game_running(const platform::ProcessList& processes, const std::filesystem::path& folder);
// The same with the context's process list; `internal` when the context has none.
Result<bool> is_game_running(const AppContext& context, const std::filesystem::path& folder);

// Gives a regular file that is a program (ELF, Mach-O or universal binary, "#!" script, or a
// name ending in ".sh") execute permission for owner, group and others; other files and symbolic
// links are left alone. Fails with `io` "A file operation failed: …".
Result<void> ensure_executable(const std::filesystem::path& path);

// How a game's program is started, by its extension (ASCII case ignored): ".sh" through
// "/bin/sh", ".app" bundles through "open -n" (looked up on the search path), anything else
// directly; in the folder that holds the program.
platform::SpawnRequest launch_request(const std::filesystem::path& program_path);

// The command bodies. Each answers nothing or the AppError the interface shows.
Result<void> game_launch(const AppContext& context, Library& library, std::string_view slug);
Result<void> game_uninstall(const AppContext& context, Library& library, std::string_view slug);
Result<void> game_open_folder(const AppContext& context, std::string_view slug);

}  // namespace pellaro
