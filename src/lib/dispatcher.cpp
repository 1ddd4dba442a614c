/*
 * Looks up each incoming call by name in a table of commands, reads its JSON arguments against the
 * command's declared specs, runs the body and answers through the call's responder. Sync commands
 * run on the calling thread, and async ones are moved into a task on the context's task runner.
 * Anything refused before the body runs (unknown name, unmanaged state, bad JSON, missing or
 * ill-typed argument) is answered with a text from refusals, while body failures are answered as
 * application errors. The table and context are held by reference, so both must outlive the
 * handler and its tasks.
 */
#include "lib/dispatcher.h"

#include <cassert>
#include <cstdlib>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "lib/task_runner.h"

namespace pellaro {

// ---- refusal texts ------------------------------------------------------------------------

namespace refusals {

// Each text is sent as the call's refusal; for example, invalid_arg("game_launch", "slug", "x")
// gives "invalid args `slug` for command `game_launch`: x".
std::string not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string missing_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_arg(std::string_view command, std::string_view key, std::string_view complaint) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(complaint);
}

std::string invalid_args_object(std::string_view command, std::string_view complaint) {
  return "invalid args for command `" + std::string(command) + "`: " + std::string(complaint);
}

std::string state_not_managed(std::string_view command, std::string_view field) {
  return "state not managed for field `" + std::string(field) + "` on command `" +
         std::string(command) + "`. You must call `.manage()` before using this command";
}

}  // namespace refusals

// ---- arguments ----------------------------------------------------------------------------

void CommandArgs::set(std::string key, Value value) {
  // Keeps insertion order and does not check for duplicates; read_input sets each declared key
  // once.
  values_.emplace_back(std::move(key), std::move(value));
}

// A linear search over the stored values. Asking for an undeclared key is a programming error: it
// asserts in debug builds and aborts in every build.
const CommandArgs::Value& CommandArgs::get(std::string_view key) const {
  for (const auto& [name, value] : values_)
    if (name == key) return value;
  assert(false && "argument not declared by the command");
  std::abort();
}

// std::get throws std::bad_variant_access when the key was declared with the other type, and
// run_call answers that as an `internal` error.
const std::string& CommandArgs::text(std::string_view key) const {
  return std::get<std::string>(get(key));
}

std::uint32_t CommandArgs::u32(std::string_view key) const {
  return std::get<std::uint32_t>(get(key));
}

// ---- table --------------------------------------------------------------------------------

CommandTable& CommandTable::add(Command command) {
  // The name is copied before the command is moved into the map, because the move may leave
  // command.name empty.
  std::string name = command.name;
  // A duplicate name keeps the first command, and only debug builds report it.
  [[maybe_unused]] const bool inserted = commands_.emplace(std::move(name), std::move(command)).second;
  assert(inserted && "command registered twice");
  return *this;
}

const Command* CommandTable::find(std::string_view name) const {
  auto found = commands_.find(std::string(name));
  return found == commands_.end() ? nullptr : &found->second;
}

// ---- reading a call -----------------------------------------------------------------------

namespace {

using Json = nlohmann::json;

std::string dump(const Json& value) {
  // Invalid UTF-8 inside a string is replaced instead of throwing, so describing a value never
  // fails.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// How a JSON value is named in a complaint: its kind, and the value itself where it is short.
std::string describe(const Json& value) {
  // For example, 5 gives "integer `5`", the string x gives "string" followed by the quoted x, and
  // [1] gives "sequence".
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + dump(value) + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + dump(value) + "`";
    case Json::value_t::number_float: return "floating point `" + dump(value) + "`";
    case Json::value_t::string: return "string " + dump(value);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unsupported value";
  }
}

Result<CommandArgs::Value, std::string> read_string(const Json& value) {
  if (value.is_string()) return CommandArgs::Value(value.get<std::string>());
  return fail("invalid type: " + describe(value) + ", expected a string");
}

Result<CommandArgs::Value, std::string> read_u32(const Json& value) {
  // Accepts 0 to 4294967295: 4294967296 and -1 give "invalid value", while 1.0, being floating
  // point, gives "invalid type".
  constexpr std::uint64_t max = 0xFFFF'FFFFu;
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() <= max)
      return CommandArgs::Value(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
    return fail("invalid value: " + describe(value) + ", expected u32");
  }
  if (value.is_number_integer()) {
    // The parser gives non-negative integers as unsigned, so this is "-0" or a negative number.
    if (value.get<std::int64_t>() == 0) return CommandArgs::Value(std::uint32_t{0});
    return fail("invalid value: " + describe(value) + ", expected u32");
  }
  return fail("invalid type: " + describe(value) + ", expected u32");
}

const char* state_field(ManagedState state) {
  // Called only for a state that failed registration, which ManagedState::none never does, so two
  // names cover every case.
  return state == ManagedState::library ? "library" : "pending_update";
}

bool state_registered(ManagedState state, const AppContext& context) {
  switch (state) {
    case ManagedState::none: return true;
    case ManagedState::library: return context.library != nullptr;
    case ManagedState::pending_update: return context.pending_update != nullptr;
  }
  // Reached only for a value outside the enum.
  return false;
}

// The managed state, then the arguments in declared order; the first failure is the refusal.
Result<CommandArgs, std::string> read_input(const Command& command, const AppContext& context,
                                            const std::string& args_json) {
  // The state is checked before the arguments are parsed, so an unmanaged command is refused the
  // same way whatever it was sent.
  if (!state_registered(command.state, context))
    return fail(refusals::state_not_managed(command.name, state_field(command.state)));

  // Parsing without exceptions yields a discarded value on bad JSON instead of throwing.
  Json args = Json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded())
    return fail(refusals::invalid_args_object(command.name, "the arguments are not valid JSON"));
  if (!args.is_object())
    return fail(refusals::invalid_args_object(
        command.name, "invalid type: " + describe(args) + ", expected a map of arguments"));

  CommandArgs read;
  // Keys in the object that the command does not declare are ignored; only declared keys are
  // looked up.
  for (const ArgSpec& spec : command.args) {
    auto found = args.find(spec.key);
    if (found == args.end()) return fail(refusals::missing_key(command.name, spec.key));
    // An argument whose type is not string is read as u32.
    auto value = spec.type == ArgType::string ? read_string(*found) : read_u32(*found);
    if (!value) return fail(refusals::invalid_arg(command.name, spec.key, value.error()));
    read.set(spec.key, std::move(value).value());
  }
  return read;
}

// Reads, runs and answers one call on the current thread.
void run_call(const Command& command, AppContext& context, IpcCall& call) {
  auto args = read_input(command, context, call.args_json);
  if (!args) {
    // Refusals carry plain text and never reach the body; body failures go through
    // reject_app_error instead.
    call.responder.refuse(args.error());
    return;
  }
  CommandResult result = [&]() -> CommandResult {
    // Bodies report failures as values; an escaping exception is a fault, answered rather than
    // allowed to end the process from a worker thread.
    try {
      return command.body(CommandInput{context, *args});
    } catch (const std::exception& error) {
      return fail(make_error("internal", error.what()));
    }
  }();
  if (result)
    call.responder.resolve_json(std::move(result).value());
  else
    call.responder.reject_app_error(result.error());
}

}  // namespace

bool dispatch_command(const CommandTable& table, AppContext& context, IpcCall call) {
  // Returns false only for an unknown name; every found command returns true, even one later
  // refused for its input or for a missing runner.
  const Command* command = table.find(call.name);
  if (!command) {
    call.responder.refuse(refusals::not_found(call.name));
    return false;
  }
  if (command->kind == CommandKind::sync) {
    run_call(*command, context, call);
    return true;
  }
  // An async command without a task runner is refused but still counts as handled.
  if (!context.tasks) {
    call.responder.refuse("no task runner for command `" + call.name + "`");
    return true;
  }
  // The task keeps its own copy of the entry, so the table need not outlive it. std::function
  // needs a copyable callable and the call is move-only, hence the shared pointer.
  auto owned = std::make_shared<IpcCall>(std::move(call));
  // The context is captured by reference, unlike the entry and the call, so it must outlive every
  // spawned task.
  context.tasks->spawn([entry = *command, &context, owned] { run_call(entry, context, *owned); });
  return true;
}

CallHandler command_handler(const CommandTable& table, AppContext& context) {
  // The returned handler passes on dispatch_command's flag saying whether the name was found.
  return [&table, &context](IpcCall call) { return dispatch_command(table, context, std::move(call)); };
}

}  // namespace pellaro
