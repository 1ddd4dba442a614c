#pragma once
#include "lib/dispatcher.h"

namespace pellaro {

// Registers game_launch, game_uninstall and game_open_folder.
void add_game_run_commands(CommandTable& table);

}  // namespace pellaro
