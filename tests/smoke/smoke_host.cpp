// pellaro-smoke-host: the real launcher with test-only additions, for the smoke suite.
//   - the async command `smoke_emit` {event, payload}: sends the event from the worker thread
//     that runs the command and answers whether that thread was the main thread;
//   - `--hold-page-until FILE`: the app's scheme answers nothing until FILE exists, so that the
//     window can be seen before the page has painted;
//   - `--service-origin URL` and `--extra-root FILE`: the service to talk to and a PEM root to
//     trust besides the embedded ones, so that the suite can sign in through the sample service
//     that it starts (the shipped launcher's service is fixed when it is built).
// Built only with the tests; the shipped `pellaro` has none of these.
#include <glib.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/startup.h"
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

// The service named on the command line.
struct ServiceArguments {
  std::string origin;
  std::string extra_root_file;
};

// Without --service-origin, the build's own service.
ServiceConfig service_from(const ServiceArguments& given) {
  if (given.origin.empty())
    return build_service();
  std::string pem;
  if (!given.extra_root_file.empty()) {
    std::ifstream file(given.extra_root_file, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    pem = text.str();
    if (pem.empty()) std::cerr << "pellaro-smoke-host: cannot read " << given.extra_root_file << "\n";
  }
  return ServiceConfig{given.origin, pem};
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  main_thread = pthread_self();

  // Options that take the next argument as their value.
  std::string* pending_value = nullptr;
  ServiceArguments service;
  shell::gtk::LauncherExtras extras;
  extras.add_commands = [](CommandTable& table) {
    table.add({"smoke_emit", CommandKind::async, ManagedState::none,
               {{"event", ArgType::string}, {"payload", ArgType::string}}, smoke_emit});
  };
  extras.take_argument = [&](const std::string& argument) {
    if (pending_value) {
      *pending_value = argument;
      pending_value = nullptr;
      return true;
    }
    if (argument == "--hold-page-until") pending_value = &hold.release_file;
    if (argument == "--service-origin") pending_value = &service.origin;
    if (argument == "--extra-root") pending_value = &service.extra_root_file;
    return pending_value != nullptr;
  };
  extras.serve_request = serve_or_hold;
  extras.service = [&] { return service_from(service); };
  return shell::gtk::run_launcher(argc, argv, extras);
}
