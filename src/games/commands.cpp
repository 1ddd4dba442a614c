/*
 * Registers the game library's commands in a CommandTable, each with its name, whether it runs
 * sync or async, the managed state it needs, its argument specs and a handler. Handlers unwrap the
 * CommandInput, call the catalogue, installed-record, pending and job-control functions, and turn
 * their results into command results. Commands with nothing to return answer the JSON text "null".
 * The run commands come from add_game_run_commands.
 */
#include "games/commands.h"

#include "games/catalogue.h"
#include "games/installed.h"
#include "games/library.h"
#include "games/pending.h"
#include "games/run_commands.h"

namespace pellaro {

namespace {

constexpr auto sync = CommandKind::sync;
constexpr auto async = CommandKind::async;
// The one string argument, "slug", shared by every job control; handlers read it back with
// in.args.text("slug").
const std::vector<ArgSpec> slug_arg{{"slug", ArgType::string}};

// The dispatcher hands a library-state command its Library only after checking it is managed.
Library& library_of(const CommandInput& input) { return *input.context.library; }

// Passes a failure's error on unchanged; a success becomes JSON null.
CommandResult null_or(Result<void> outcome) {
  if (!outcome) return fail(std::move(outcome).error());
  return std::string("null");
}

void add_catalogue_and_records(CommandTable& table) {
  table.add({"games_list", async, ManagedState::library, {},
             [](const CommandInput& in) { return games_list(in.context, library_of(in)); }});
  // Needs no managed state because it reads only the records on disk through the context and never
  // touches the Library.
  table.add({"games_installed", sync, ManagedState::none, {},
             [](const CommandInput& in) { return games_installed(in.context); }});
  table.add({"downloads_pending", sync, ManagedState::library, {},
             [](const CommandInput& in) { return downloads_pending(in.context, library_of(in)); }});
}

void add_job_controls(CommandTable& table) {
  // Pause and resume report no outcome, so these handlers always answer "null".
  table.add({"game_pause", sync, ManagedState::library, slug_arg, [](const CommandInput& in) {
               pause_game(library_of(in), in.args.text("slug"));
               return CommandResult(std::string("null"));
             }});
  table.add({"game_resume", sync, ManagedState::library, slug_arg, [](const CommandInput& in) {
               resume_game(library_of(in), in.args.text("slug"));
               return CommandResult(std::string("null"));
             }});
  // Cancel can fail, so its result goes through null_or.
  table.add({"game_cancel", async, ManagedState::library, slug_arg, [](const CommandInput& in) {
               return null_or(cancel_game(in.context, library_of(in), in.args.text("slug")));
             }});
}

}  // namespace

void add_game_commands(CommandTable& table) {
  add_catalogue_and_records(table);
  add_job_controls(table);
  add_game_run_commands(table);
}

}  // namespace pellaro
