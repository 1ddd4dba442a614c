#pragma once
#include "lib/dispatcher.h"

namespace pellaro {

// Registers the game library's commands.
void add_game_commands(CommandTable& table);

}  // namespace pellaro
