#pragma once
#include "lib/dispatcher.h"

namespace pellaro {

// Registers game_install (async, argument "slug", needs the Library).
void add_install_commands(CommandTable& table);

}  // namespace pellaro
