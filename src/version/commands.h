#pragma once
#include "lib/dispatcher.h"

namespace pellaro {

// Registers version_check.
void add_version_commands(CommandTable& table);

}  // namespace pellaro
