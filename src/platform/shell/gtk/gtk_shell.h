#pragma once
// The launcher's window on WebKitGTK 4.1 and GTK 3: one web context with the app's URL scheme,
// the window "main" with its web view, the bridge that carries the page's calls to the call
// handler and the events back, window dragging and focus. Everything here runs on the GTK main
// thread, except MainLoopEvents::emit, which any thread may call.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ipc_call.h"
#include "platform/events.h"
#include "platform/shell/assets.h"
#include "platform/shell/shell.h"

namespace pellaro::shell::gtk {

struct ShellOptions {
  // Let WebKitWebDriver drive the window (--automation); never on otherwise.
  bool automation = false;
  // Answers the scheme's requests; the embedded interface unless a test build says otherwise.
  std::function<void(WebKitURISchemeRequest*)> serve_request;
};

class AppWindow;

// Hands events from any thread to every window, on the main thread.
class MainLoopEvents final : public platform::EventSink {
 public:
  using Deliver = std::function<void(std::string event, std::string payload_json)>;
  // `deliver` runs on the main thread for each event, in the order emitted per thread.
  explicit MainLoopEvents(Deliver deliver);
  void emit(std::string_view event, std::string payload_json) override;

 private:
  std::shared_ptr<const Deliver> deliver_;
};

class Shell {
 public:
  Shell(const ShellContext& context, ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Where the application sends its events: to every window, on the main thread.
  platform::EventSink& events() { return events_; }

  // Brings the main window forward (a second start of the launcher asked for it); nothing before
  // the window exists.
  void present_main_window();

  // Creates the window "main" and then calls `ready` (the setup hook), on the main thread once
  // the main loop runs; the page's calls go to `handler` (on the main thread) from then on.
  // Returns when the last window has closed. Fails with a description when the shell cannot
  // start.
  Result<void, std::string> run(CallHandler handler, std::function<void()> ready);

  // For the windows.
  const ShellContext& context() const { return context_; }
  bool handle_call(IpcCall call) { return handler_(std::move(call)); }
  void window_closed(AppWindow* window);

 private:
  void create_main_window();
  void broadcast(const std::string& event, const std::string& payload_json);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);

  const ShellContext& context_;
  ShellOptions options_;
  MainLoopEvents events_;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<AppWindow>> windows_;
  CallHandler handler_;
  std::function<void()> ready_;
};

// Answers a scheme request with what serve_asset says for its URI.
void serve_embedded(WebKitURISchemeRequest* request);
// Sends one answer of serve_asset back to WebKit: bare MIME type, the policy as a header.
void finish_request(WebKitURISchemeRequest* request, const platform::AssetResponse& answer);

}  // namespace pellaro::shell::gtk
