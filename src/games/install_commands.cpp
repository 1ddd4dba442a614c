/*
 * Registers game_install, an async command that needs the Library and a "slug" string; it runs
 * game_install and answers the installed game as compact JSON, or passes the error on.
 */
#include "games/install_commands.h"

#include "games/install.h"
#include "games/installed.h"

namespace pellaro {

void add_install_commands(CommandTable& table) {
  table.add({"game_install", CommandKind::async, ManagedState::library, {{"slug", ArgType::string}},
             [](const CommandInput& in) -> CommandResult {
               auto installed = game_install(in.context, *in.context.library, in.args.text("slug"));
               if (!installed) return fail(std::move(installed).error());
               return serialize_installed_game(*installed);
             }});
}

}  // namespace pellaro
