#pragma once
// The commands the launcher serves. Each feature registers its commands here, one entry each.
#include "lib/dispatcher.h"

namespace pellaro {

// Every command of the launcher; the shell and the developer tool serve this table.
CommandTable launcher_commands();

// app_info, open_website, settings_get and settings_set_download_limit.
void add_core_commands(CommandTable& table);

}  // namespace pellaro
