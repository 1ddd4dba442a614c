#pragma once
#include "lib/dispatcher.h"

namespace pellaro {

// Registers update_install.
void add_updater_commands(CommandTable& table);

}  // namespace pellaro
