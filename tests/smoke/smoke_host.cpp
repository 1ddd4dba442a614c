// pellaro-smoke-host: the real launcher with two test-only additions, for the smoke suite.
//   - the async command `smoke_emit` {event, payload}: sends the event from the worker thread
//     that runs the command and answers whether that thread was the main thread;
//   - `--hold-page-until FILE`: the app's scheme answers nothing until FILE exists, so that the
//     window can be seen before the page has painted.
// Built only with the tests; the shipped `pellaro` has neither.
#include <glib.h>
#include <pthread.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/startup.h"
#include "platform/shell/gtk/launcher.h"

namespace {

using namespace pellaro;

pthread_t main_thread;

CommandResult smoke_emit(const CommandInput& in) {
  nlohmann::json payload = nlohmann::json::parse(in.args.text("payload"), nullptr, false);
  if (payload.is_discarded()) return fail(make_error("invalid", "payload is not JSON"));
  in.context.events->emit(in.args.text("event"), payload.dump());
  const bool on_main = pthread_equal(pthread_self(), main_thread) != 0;
  return nlohmann::json{{"main_thread", on_main}}.dump();
}

struct HeldPage {
  std::string release_file;
  std::vector<WebKitURISchemeRequest*> held;
  guint poll = 0;
};

HeldPage hold;

gboolean release_when_file_exists(gpointer) {
  std::error_code error;
  if (!std::filesystem::exists(hold.release_file, error)) return G_SOURCE_CONTINUE;
  for (WebKitURISchemeRequest* request : hold.held) {
    shell::gtk::serve_embedded(request);
    g_object_unref(request);
  }
  hold.held.clear();
  hold.release_file.clear();
  hold.poll = 0;
  return G_SOURCE_REMOVE;
}

void serve_or_hold(WebKitURISchemeRequest* request) {
  if (hold.release_file.empty()) {
    shell::gtk::serve_embedded(request);
    return;
  }
  hold.held.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  if (!hold.poll) hold.poll = g_timeout_add(50, release_when_file_exists, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  main_thread = pthread_self();

  bool next_is_release_file = false;
  shell::gtk::LauncherExtras extras;
  extras.add_commands = [](CommandTable& table) {
    table.add({"smoke_emit", CommandKind::async, ManagedState::none,
               {{"event", ArgType::string}, {"payload", ArgType::string}}, smoke_emit});
  };
  extras.take_argument = [&](const std::string& argument) {
    if (next_is_release_file) {
      hold.release_file = argument;
      next_is_release_file = false;
      return true;
    }
    if (argument == "--hold-page-until") return next_is_release_file = true;
    return false;
  };
  extras.serve_request = serve_or_hold;
  return shell::gtk::run_launcher(argc, argv, extras);
}
