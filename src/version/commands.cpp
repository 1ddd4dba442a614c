#include "version/commands.h"

namespace pellaro {

void add_version_commands(CommandTable& table) {
  (void)table;
}

}  // namespace pellaro
