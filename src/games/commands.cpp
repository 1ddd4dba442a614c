#include "games/commands.h"

namespace pellaro {

void add_game_commands(CommandTable& table) {
  (void)table;
}

}  // namespace pellaro
