/*
 * Registers game_install and game_verify as async commands that need the Library. Each passes its
 * operation's error on unchanged, and on success answers with the installed record or the
 * verification counts as compact JSON.
 */
#include "install/commands.h"

#include "games/installed.h"
#include "install/install.h"
#include "install/verify.h"

namespace pellaro {

void add_install_commands(CommandTable& table) {
  table.add({"game_install", CommandKind::async, ManagedState::library, {{"slug", ArgType::string}},
             [](const CommandInput& in) -> CommandResult {
               auto installed = game_install(in.context, *in.context.library, in.args.text("slug"));
               if (!installed) return fail(std::move(installed).error());
               return serialize_installed_game(*installed);
             }});
  table.add({"game_verify", CommandKind::async, ManagedState::library, {{"slug", ArgType::string}},
             [](const CommandInput& in) -> CommandResult {
               auto verified = game_verify(in.context, *in.context.library, in.args.text("slug"));
               if (!verified) return fail(std::move(verified).error());
               return json::write_compact(*verified);
             }});
}

}  // namespace pellaro
