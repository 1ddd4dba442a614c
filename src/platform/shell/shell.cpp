/*
 * Applies the bridge's rules without any toolkit: the launcher's fixed context, which URIs are the
 * app's documents, parsing page messages and built-in arguments into typed values or refusals, and
 * writing answers and event scripts for the page. A page message goes through parse_page_message
 * and then route_call. The listen built-ins then pass through parse_listen_args or
 * parse_unlisten_args into PageEvents, whose emit, page_ready and listen return the events to
 * deliver, each written with event_delivery_script.
 */
#include "platform/shell/shell.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "build_config.h"

namespace pellaro::shell {

namespace {

using nlohmann::json;

// Refusals quote what the page sent; replace keeps invalid UTF-8 from throwing.
std::string dump(const json& value) {
  // An indent of -1 writes compact JSON on one line, and ensure_ascii false leaves non-ASCII
  // characters as they are.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<json, std::string> parse_object(std::string_view text, std::string_view what) {
  // With exceptions off, bad text yields a discarded value instead of throwing. Valid JSON that is
  // an array, string or number is refused as well.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object())
    return fail("the " + std::string(what) + " must be a JSON object");
  return value;
}

bool starts_with_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  const std::string_view rest = uri.substr(origin.size());
  // The origin must end here: "pellaro://localhost.evil" or "…:8080" is another origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace

ShellContext build_shell_context(bool use_dev_server) {
  ShellContext context;
  context.product_name = std::string(build::product_name);
  context.version = std::string(build::version);
  context.identifier = std::string(build::identifier);
  context.main_window = WindowSettings{
      .label = "main",
      .title = "Pellaro",
      .start_page = "/index.html",
      .width = 1280,
      .height = 800,
      .min_width = 980,
      .min_height = 640,
      .centred = true,
      .dark = true,
      .title_visible = false,
      .background = Rgba{0x14, 0x15, 0x18, 0xFF},
  };
  // Only these three built-ins are granted; route_call refuses every other shell: command.
  context.granted_builtins = {std::string(builtin_listen), std::string(builtin_unlisten),
                              std::string(builtin_start_dragging)};
  // Otherwise dev_url stays empty, which is_app_document reads as having no development origin.
  if (use_dev_server) context.dev_url = std::string(dev_server_url);
  return context;
}

bool is_app_document(std::string_view uri, std::string_view dev_url) {
  if (starts_with_origin(uri, app_origin)) return true;
  if (dev_url.empty()) return false;
  std::string_view dev_origin = dev_url;
  if (dev_origin.ends_with('/')) dev_origin.remove_suffix(1);
  return starts_with_origin(uri, dev_origin);
}

Result<PageMessage, std::string> parse_page_message(std::string_view text) {
  auto parsed = parse_object(text, "bridge message");
  if (!parsed) return fail(std::move(parsed).error());
  const json& message = *parsed;
  const auto kind = message.find("kind");
  // kind must be a string. A hello needs nothing else, and any other keys it carries are ignored.
  if (kind == message.end() || !kind->is_string()) return fail(std::string("the bridge message has no kind"));
  if (*kind == "hello") return PageMessage{.hello = true, .call = {}};
  if (*kind != "call") return fail("unknown bridge message kind " + dump(*kind));

  const auto key = message.find("key");
  const auto command = message.find("cmd");
  // The command is checked before the key, so a message lacking both is refused for its command.
  if (command == message.end() || !command->is_string())
    return fail(std::string("the call names no command"));
  if (key == message.end() || !key->is_string())
    return fail(std::string(bridge_refusals::bad_key));
  const auto args = message.find("args");
  std::string args_json = "{}";
  // A missing or null args stands for an empty object; an array, string or number is refused.
  if (args != message.end() && !args->is_null()) {
    if (!args->is_object())
      return fail("invalid args for command `" + command->get<std::string>() +
                  "`: the arguments must be a JSON object");
    // Serialised again, so args_json is compact JSON whatever spacing the page sent.
    args_json = dump(*args);
  }
  return PageMessage{.hello = false,
                     .call = {key->get<std::string>(), command->get<std::string>(), std::move(args_json)}};
}

CallRoute route_call(std::string_view command, const std::vector<std::string>& granted_builtins) {
  // A command without the prefix goes to the program's handler unchecked. For example, shell:foo
  // is refused when it is not granted, and also when it is granted but is none of the three known
  // built-ins.
  if (!command.starts_with(builtin_prefix)) return CallRoute::program;
  const bool granted = std::find(granted_builtins.begin(), granted_builtins.end(), command) !=
                       granted_builtins.end();
  if (!granted) return CallRoute::refused_builtin;
  if (command == builtin_listen) return CallRoute::listen;
  if (command == builtin_unlisten) return CallRoute::unlisten;
  if (command == builtin_start_dragging) return CallRoute::start_dragging;
  // Granted but unknown to this shell: nothing can run it.
  return CallRoute::refused_builtin;
}

std::string bridge_refusals::builtin_not_allowed(std::string_view command) {
  return "built-in command " + std::string(command) + " is not allowed";
}

namespace {

// Event names the page may subscribe to: short, plain, no quoting needed anywhere.
bool is_event_name(const std::string& name) {
  // Up to 100 characters from the set below: download:progress passes, while "a b" or an empty
  // name fails.
  if (name.empty() || name.size() > 100) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == ':' || c == '/';
  });
}

Result<std::uint64_t, std::string> read_handler(const json& args, std::string_view command) {
  const auto handler = args.find("handler");
  if (handler == args.end())
    return fail("command " + std::string(command) + " missing required key handler");
  // is_number_unsigned is false for negative and fractional numbers, so -1, 1.5 and 0 all fail and
  // only positive integers reach get.
  if (!handler->is_number_unsigned() || handler->get<std::uint64_t>() == 0)
    return fail("invalid args `handler` for command `" + std::string(command) +
                "`: expected a positive integer");
  return handler->get<std::uint64_t>();
}

}  // namespace

Result<ListenArgs, std::string> parse_listen_args(std::string_view args_json) {
  auto args = parse_object(args_json, "arguments");
  if (!args) return fail(std::move(args).error());
  const auto event = args->find("event");
  if (event == args->end())
    return fail("command " + std::string(builtin_listen) + " missing required key event");
  // The event is checked before the handler, so a message wrong in both is refused for its event.
  if (!event->is_string() || !is_event_name(event->get<std::string>()))
    return fail("invalid args `event` for command `" + std::string(builtin_listen) +
                "`: expected an event name of letters, digits, \"-\", \"_\", \":\" and \"/\"");
  auto handler = read_handler(*args, builtin_listen);
  if (!handler) return fail(std::move(handler).error());
  return ListenArgs{event->get<std::string>(), *handler};
}

Result<std::uint64_t, std::string> parse_unlisten_args(std::string_view args_json) {
  auto args = parse_object(args_json, "arguments");
  if (!args) return fail(std::move(args).error());
  return read_handler(*args, builtin_unlisten);
}

std::string envelope_json(const Answer& answer) {
  // json::accept checks validity without building a value. A valid answer is spliced in verbatim,
  // so an ok answer of 42 gives {"ok":true,"value":42}.
  if (!json::accept(answer.json))
    return R"({"ok":false,"error":"the command's answer is not valid JSON"})";
  return std::string(answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") +
         answer.json + "}";
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
  // Both go in as JSON string literals (valid JavaScript string literals); the bridge's deliver
  // function is a fixed, non-writable property of the page's window.
  return "window.__pellaroDeliver && window.__pellaroDeliver(" + dump(json(std::string(event))) + ", " +
         dump(json(std::string(payload_json))) + ");";
}

bool PageEvents::takes(const std::string& name) const {
  // Listeners recorded before page_ready take nothing yet; their events wait in the queue until
  // page_ready hands them over.
  if (!ready_) return false;
  return std::any_of(listeners_.begin(), listeners_.end(),
                     [&](const auto& listener) { return listener.second == name; });
}

std::vector<PageEvents::Event> PageEvents::take_waiting(const std::function<bool(const std::string&)>& wanted) {
  std::vector<Event> taken;
  // erase returns the following element, so the iterator advances only when nothing was removed.
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (wanted(it->name)) {
      taken.push_back(std::move(*it));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::vector<PageEvents::Event> PageEvents::emit(std::string name, std::string payload_json) {
  // A taken event bypasses the queue. With capacity 0 an untaken event is simply dropped. At
  // capacity 2 with A and B waiting, C pushes out A.
  if (takes(name)) return {Event{std::move(name), std::move(payload_json)}};
  if (capacity_ == 0) return {};
  if (queue_.size() == capacity_) queue_.pop_front();
  queue_.push_back(Event{std::move(name), std::move(payload_json)});
  return {};
}

std::vector<PageEvents::Event> PageEvents::page_ready() {
  ready_ = true;
  // One pass over the queue, so that events of different names keep the order they were sent in.
  return take_waiting([this](const std::string& name) { return takes(name); });
}

void PageEvents::page_replaced() {
  ready_ = false;
  listeners_.clear();
}

std::vector<PageEvents::Event> PageEvents::listen(const std::string& name, std::uint64_t handler) {
  // A reused handler id is overwritten, so one handler listens to one name at a time.
  listeners_[handler] = name;
  // Before the page is ready, the waiting events of this name stay queued for page_ready.
  if (!ready_) return {};
  return take_waiting([&](const std::string& waiting) { return waiting == name; });
}

// Waiting events are untouched, and an unknown id is ignored.
void PageEvents::unlisten(std::uint64_t handler) { listeners_.erase(handler); }

std::optional<bool> FocusDebouncer::settle() {
  // reported_ starts empty, so the first settle always reports. If blur then focus fall within one
  // quiet period, current_ ends true, and nothing is reported when true was the last state
  // reported.
  if (reported_ == current_) return std::nullopt;
  reported_ = current_;
  return current_;
}

}  // namespace pellaro::shell
