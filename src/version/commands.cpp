/*
 * Registers version_check as an async command on the pending-update state; it answers the
 * serialized status or the check's error.
 */
#include "version/commands.h"

#include "build_config.h"
#include "version/version_check.h"

namespace pellaro {

namespace {

CommandResult version_check_command(const CommandInput& in) {
  auto status = version_check(in.context, build::version);
  if (!status) return fail(std::move(status).error());
  return serialize_version_status(*status);
}

}  // namespace

void add_version_commands(CommandTable& table) {
  table.add({"version_check", CommandKind::async, ManagedState::pending_update, {},
             version_check_command});
}

}  // namespace pellaro
