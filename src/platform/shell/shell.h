#pragma once
// The window shell as the rest of the program sees it, free of any toolkit: what the one window
// looks like, the page's origin, and the rules of the bridge between the page and the native
// side (what the page may send, how answers and events are written for it). The WebKitGTK
// backend in platform/shell/gtk applies these; tests check them without a display.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lib/ipc_call.h"

namespace pellaro::shell {

// The page is served from this scheme and host; nothing else may talk to the native side.
inline constexpr std::string_view app_scheme = "pellaro";
inline constexpr std::string_view app_origin = "pellaro://localhost";
// Where development builds load the interface from instead (the interface's dev server).
inline constexpr std::string_view dev_server_url = "http://127.0.0.1:1420/";

// Name under which the page posts its messages (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view message_handler_name = "pellaro";
// The page's attribute that marks an element as the window's drag strip.
inline constexpr std::string_view drag_strip_attribute = "data-drag-strip";
// Events the shell itself sends when the window gains or loses focus.
inline constexpr std::string_view focus_event = "window-focus";
inline constexpr std::string_view blur_event = "window-blur";

struct Rgba {
  std::uint8_t red, green, blue, alpha;
};

struct WindowSettings {
  std::string label;
  std::string title;
  std::string start_page;  // path on the app origin
  int width = 0, height = 0;          // inner size at start, logical pixels
  int min_width = 0, min_height = 0;  // inner size the user cannot go below
  bool centred = false;
  bool dark = false;           // dark appearance whatever the system's setting
  bool title_visible = false;  // false: no title text, the page reaches the top edge
  Rgba background{};           // wherever the page has not painted
};

// Everything the shell is told about this application, fixed when the launcher is built.
struct ShellContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowSettings main_window;
  // Built-in commands of the shell that the page may call; every other one is refused.
  std::vector<std::string> granted_builtins;
  // Development builds only: the URL the window loads instead of the embedded page.
  std::string dev_url;
};

// The launcher's shell context. `use_dev_server` is a build option, never a run-time one.
ShellContext build_shell_context(bool use_dev_server);

// True when `uri` is a document of the app: on the app origin (with a path or none), or on the
// development server when `dev_url` is not empty.
bool is_app_document(std::string_view uri, std::string_view dev_url);

// ---- Messages from the page -----------------------------------------------------------------

// Built-in commands of the shell share one prefix, which no program command uses.
inline constexpr std::string_view builtin_prefix = "shell:";
inline constexpr std::string_view builtin_listen = "shell:listen";
inline constexpr std::string_view builtin_unlisten = "shell:unlisten";
inline constexpr std::string_view builtin_start_dragging = "shell:start_dragging";

struct CallMessage {
  std::string key;
  std::string command;
  std::string args_json;         // always a JSON object
};
// Either the bridge asking for its document's key (sent once, first thing in the document) or a
// call, which must carry that key.
struct PageMessage {
  bool hello = false;
  CallMessage call;  // when not hello
};

// Reads one message as the page's bridge posts it (its JSON form). Fails with the shell's
// plain-text refusal.
Result<PageMessage, std::string> parse_page_message(std::string_view json);

enum class CallRoute { program, listen, unlisten, start_dragging, refused_builtin };
CallRoute route_call(std::string_view command, const std::vector<std::string>& granted_builtins);

// The shell's refusal texts for its own part of the bridge.
namespace bridge_refusals {
std::string builtin_not_allowed(std::string_view command);
inline constexpr std::string_view not_from_app = "calls are taken only from the app's own page";
inline constexpr std::string_view bad_key = "the call does not carry this page's bridge key";
inline constexpr std::string_view key_taken = "this page's bridge is already connected";
}  // namespace bridge_refusals

// Arguments of the event built-ins.
struct ListenArgs {
  std::string event;
  std::uint64_t handler = 0;
};
Result<ListenArgs, std::string> parse_listen_args(std::string_view args_json);
Result<std::uint64_t, std::string> parse_unlisten_args(std::string_view args_json);

// ---- Writing for the page ---------------------------------------------------------------------

// {"ok":true,"value":…} or {"ok":false,"error":…}: the page's bridge resolves with the value or
// rejects with exactly the error value. An answer that is not valid JSON becomes a refusal.
std::string envelope_json(const Answer& answer);

// A script that hands one event to the page's bridge. The payload is passed as JSON text and
// parsed in the page, so that no payload can become code.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

// ---- Events of one page -----------------------------------------------------------------------

// Which events a page listens to, and the events it cannot take yet. An event goes to the page at
// once when the page is ready and listens to it; otherwise it waits (oldest dropped beyond
// `capacity`) and is handed over as soon as the page subscribes to its name.
class PageEvents {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
    bool operator==(const Event&) const = default;
  };

  explicit PageEvents(std::size_t capacity = 1024) : capacity_(capacity) {}

  // The events to hand to the page now (none or this one).
  std::vector<Event> emit(std::string name, std::string payload_json);
  // The page's bridge is connected (its key handed out): events to its listeners may go.
  std::vector<Event> page_ready();
  // A new document replaces the page: its listeners are gone, waiting events stay.
  void page_replaced();
  // Records a listener; returns the waiting events of that name, which leave the queue.
  std::vector<Event> listen(const std::string& name, std::uint64_t handler);
  void unlisten(std::uint64_t handler);

  std::size_t waiting() const { return queue_.size(); }

 private:
  bool takes(const std::string& name) const;
  // Removes the waiting events whose name `wanted` accepts and returns them in the order sent.
  std::vector<Event> take_waiting(const std::function<bool(const std::string&)>& wanted);

  std::size_t capacity_;
  bool ready_ = false;
  std::map<std::uint64_t, std::string> listeners_;  // handler id → event name
  std::deque<Event> queue_;
};

// Lets a run of focus changes settle: only a state that lasts to the end of the quiet period is
// reported, and only when it differs from the last one reported (a drag makes the window blink
// out of focus and back; that blink reports nothing).
class FocusDebouncer {
 public:
  // Records the current state; the caller (re)starts its quiet-period timer.
  void changed(bool active) { current_ = active; }
  // The quiet period ended: the state to report, or nothing.
  std::optional<bool> settle();

 private:
  bool current_ = false;
  std::optional<bool> reported_;
};

}  // namespace pellaro::shell
