/*
 * Registers the core commands and gathers every feature's commands into the launcher's table. Each
 * entry gives a name, a sync or async kind, the managed state it needs, its typed arguments and a
 * handler. The handler turns a CommandInput into a CommandResult, which is a JSON text on success
 * or a failure.
 */
#include "app/commands.h"

#include "auth/commands.h"
#include "games/commands.h"
#include "app/app_info.h"
#include "games/library.h"
#include "install/commands.h"
#include "updater/commands.h"
#include "version/commands.h"
#include "settings/settings.h"

namespace pellaro {

namespace {

constexpr const char* json_null = "null";

CommandResult app_info_command(const CommandInput& in) {
  return serialize_app_info(app_info(in.context.service_origin()));
}

CommandResult open_website_command(const CommandInput& in) {
  // Without an opener layer the command fails with missing_layer instead of dereferencing a null
  // pointer.
  if (!in.context.opener) return fail(missing_layer("opener"));
  PELLARO_TRY_VOID(open_website(in.context.service_origin(), *in.context.opener, in.args.text("path")));
  // A successful open answers the JSON literal null, since there is no value to return.
  return std::string(json_null);
}

CommandResult settings_get_command(const CommandInput& in) {
  return json::write_compact(settings_get(*in.context.data_dir));
}

CommandResult settings_set_download_limit_command(const CommandInput& in) {
  // Dereferences context.library, which is why this entry declares ManagedState::library below;
  // the resulting settings are echoed back as compact JSON.
  auto settings = settings_set_download_limit(*in.context.data_dir, in.context.library->throttle,
                                              in.args.u32("mbps"));
  if (!settings) return fail(std::move(settings).error());
  return json::write_compact(*settings);
}

}  // namespace

void add_core_commands(CommandTable& table) {
  using enum CommandKind;
  table.add({"app_info", sync, ManagedState::none, {}, app_info_command});
  table.add({"open_website", sync, ManagedState::none, {{"path", ArgType::string}}, open_website_command});
  table.add({"settings_get", sync, ManagedState::none, {}, settings_get_command});
  table.add({"settings_set_download_limit", sync, ManagedState::library, {{"mbps", ArgType::u32}},
             settings_set_download_limit_command});
}

// Builds a fresh table on each call; App takes the table by value, so a test build can pass a
// table of its own instead.
CommandTable launcher_commands() {
  CommandTable table;
  add_core_commands(table);
  add_account_commands(table);
  add_game_commands(table);
  add_install_commands(table);
  add_version_commands(table);
  add_updater_commands(table);
  return table;
}

}  // namespace pellaro
