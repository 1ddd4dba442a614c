#pragma once
#include "lib/dispatcher.h"

namespace pellaro {

// Registers game_install and game_verify (async, argument "slug", need the Library). Both choose
// between the full download of the games subsystem and the file-by-file engine, so they sit above
// both.
void add_install_commands(CommandTable& table);

}  // namespace pellaro
