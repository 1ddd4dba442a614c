#include "auth/commands.h"

namespace pellaro {

void add_account_commands(CommandTable& table) {
  (void)table;
}

}  // namespace pellaro
