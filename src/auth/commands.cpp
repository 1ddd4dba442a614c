/*
 * Adapts the account functions to the command table. Each handler reads its named arguments and
 * calls the session, link or sign-out code with the shared context. It turns a success into JSON
 * text and passes a failure on as the command's failure. Four entries are registered async and two
 * sync.
 */
#include "auth/commands.h"

#include "auth/check.h"
#include "auth/link.h"
#include "auth/stored_session.h"

namespace pellaro {

namespace {

// The result of session_get is returned as it is, with no serialization step here.
CommandResult session_get_command(const CommandInput& in) { return session_get(in.context); }

CommandResult link_start_command(const CommandInput& in) {
  auto started = link_start(in.context);
  if (!started) return fail(std::move(started).error());
  return json::write_compact(*started);
}

CommandResult link_open_browser_command(const CommandInput& in) {
  PELLARO_TRY_VOID(link_open_browser(in.context, in.args.text("userCode")));
  // A command with no value answers the JSON literal null.
  return std::string("null");
}

CommandResult link_poll_command(const CommandInput& in) {
  auto polled = link_poll(in.context, in.args.text("deviceToken"));
  if (!polled) return fail(std::move(polled).error());
  // A successful poll is turned into text by serialize_link_poll_result rather than by
  // json::write_compact.
  return serialize_link_poll_result(*polled);
}

CommandResult session_validate_command(const CommandInput& in) {
  auto checked = session_validate(in.context);
  if (!checked) return fail(std::move(checked).error());
  return serialize_optional_profile(*checked);
}

CommandResult sign_out_command(const CommandInput& in) {
  // sign_out never fails, so this command always answers null.
  sign_out(in.context);
  return std::string("null");
}

}  // namespace

void add_account_commands(CommandTable& table) {
  using enum CommandKind;
  using State = ManagedState;
  table.add({"session_get", sync, State::none, {}, session_get_command});
  table.add({"link_start", async, State::none, {}, link_start_command});
  table.add({"link_open_browser", sync, State::none, {{"userCode", ArgType::string}},
             link_open_browser_command});
  table.add({"link_poll", async, State::none, {{"deviceToken", ArgType::string}}, link_poll_command});
  table.add({"session_validate", async, State::none, {}, session_validate_command});
  table.add({"sign_out", async, State::none, {}, sign_out_command});
}

}  // namespace pellaro
