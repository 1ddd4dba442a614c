#include "updater/commands.h"

#include "updater/update_install.h"

namespace pellaro {

namespace {

// Answers only when the update fails: on success the launcher restarts from its new version.
CommandResult update_install_command(const CommandInput& in) {
  PELLARO_TRY_VOID(update_install(in.context, api::process_environment()));
  return std::string("null");
}

}  // namespace

void add_updater_commands(CommandTable& table) {
  table.add({"update_install", CommandKind::async, ManagedState::pending_update, {}, update_install_command});
}

}  // namespace pellaro
