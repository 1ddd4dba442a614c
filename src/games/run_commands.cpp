/*
 * Registers three commands that each take one string argument "slug" and answer the JSON text null
 * on success or pass the operation's error on; game_launch and game_uninstall need the managed
 * Library, while game_open_folder needs no managed state.
 */
#include "games/run_commands.h"

#include "games/launch.h"
#include "games/library.h"

namespace pellaro {
namespace {

// Turns a Result<void> into a command answer: the literal JSON "null" on success, the same error
// otherwise.
CommandResult null_or(Result<void> outcome) {
  if (!outcome) return fail(std::move(outcome).error());
  return std::string("null");
}

}  // namespace

void add_game_run_commands(CommandTable& table) {
  using enum CommandKind;
  const std::vector<ArgSpec> slug_arg{{"slug", ArgType::string}};
  // Library commands receive their Library only after the dispatcher has checked it is managed.
  table.add({"game_launch", sync, ManagedState::library, slug_arg, [](const CommandInput& in) {
               return null_or(game_launch(in.context, *in.context.library, in.args.text("slug")));
             }});
  // Being async, game_uninstall runs on the task runner, and a context without one refuses the
  // call.
  table.add({"game_uninstall", async, ManagedState::library, slug_arg, [](const CommandInput& in) {
               return null_or(game_uninstall(in.context, *in.context.library, in.args.text("slug")));
             }});
  table.add({"game_open_folder", sync, ManagedState::none, slug_arg, [](const CommandInput& in) {
               return null_or(game_open_folder(in.context, in.args.text("slug")));
             }});
}

}  // namespace pellaro
