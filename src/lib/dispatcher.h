#pragma once
// The command handler: recognises a call by its name, reads the managed state and the arguments
// the command declares, and runs the command's body on the calling (main) thread or as a task.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/result.h"
#include "lib/context.h"
#include "lib/ipc_call.h"

namespace pellaro {

enum class CommandKind {
  sync,   // body runs on the calling thread before dispatch returns
  async,  // body runs as a task on the context's runner; answered when it ends
};

// The shared record a command receives; the shell refuses the call when it is not registered.
enum class ManagedState { none, library, pending_update };

enum class ArgType {
  string,  // a JSON string
  u32,     // a JSON integer from 0 to 4,294,967,295
};

struct ArgSpec {
  std::string key;  // camelCase, exactly as the page sends it
  ArgType type;
};

// The arguments of one call after the shell has read and checked them.
class CommandArgs {
 public:
  using Value = std::variant<std::string, std::uint32_t>;

  void set(std::string key, Value value);
  // Asking for a key the command did not declare, or with another type, is a programming error.
  const std::string& text(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;

 private:
  const Value& get(std::string_view key) const;
  std::vector<std::pair<std::string, Value>> values_;
};

struct CommandInput {
  AppContext& context;
  const CommandArgs& args;
};

// The success value as compact JSON text ("null" for commands that answer nothing), or the
// command's own failure.
using CommandResult = Result<std::string>;
using CommandBody = std::function<CommandResult(const CommandInput&)>;

struct Command {
  std::string name;
  CommandKind kind = CommandKind::sync;
  ManagedState state = ManagedState::none;
  std::vector<ArgSpec> args;  // read in this order; the first failure is the refusal
  CommandBody body;
};

// The commands a shell serves, by exact name.
class CommandTable {
 public:
  // Registering a name twice is a programming error.
  CommandTable& add(Command command);
  const Command* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::unordered_map<std::string, Command> commands_;
};

// Takes the call. Unknown name (compared byte for byte): refuses it with "Command {} not found"
// and returns false. Otherwise returns true; a sync command has been answered by then, an async
// one is answered by its task (an async call without a runner in the context is refused). Sync
// commands must be dispatched from the main thread; `context` (and everything it points to) must
// outlive every task started here.
bool dispatch_command(const CommandTable& table, AppContext& context, IpcCall call);

// dispatch_command over `table` and `context` as a shell's call handler; both must outlive it.
CallHandler command_handler(const CommandTable& table, AppContext& context);

// The shell's refusal texts.
namespace refusals {
std::string not_found(std::string_view command);
std::string missing_key(std::string_view command, std::string_view key);
std::string invalid_arg(std::string_view command, std::string_view key, std::string_view complaint);
std::string invalid_args_object(std::string_view command, std::string_view complaint);
std::string state_not_managed(std::string_view command, std::string_view field);
}  // namespace refusals

}  // namespace pellaro
