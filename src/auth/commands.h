#pragma once
#include "lib/dispatcher.h"

namespace pellaro {

// Registers link_start, link_poll, link_open_browser, session_get, session_validate and sign_out.
void add_account_commands(CommandTable& table);

}  // namespace pellaro
