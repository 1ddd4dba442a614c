#include "platform/shell/gtk/gtk_shell.h"

#include <algorithm>

#include "platform/shell/gtk/app_window.h"
#include "platform/shell/gtk/web_tuning.h"

namespace pellaro::shell::gtk {

namespace {

struct QueuedEvent {
  std::shared_ptr<const MainLoopEvents::Deliver> deliver;
  std::string name;
  std::string payload_json;
};

gboolean deliver_queued(gpointer data) {
  auto* event = static_cast<QueuedEvent*>(data);
  (*event->deliver)(std::move(event->name), std::move(event->payload_json));
  return G_SOURCE_REMOVE;
}

void free_queued(gpointer data) { delete static_cast<QueuedEvent*>(data); }

void on_scheme_request(WebKitURISchemeRequest* request, gpointer serve) {
  (*static_cast<std::function<void(WebKitURISchemeRequest*)>*>(serve))(request);
}

}  // namespace

MainLoopEvents::MainLoopEvents(Deliver deliver)
    : deliver_(std::make_shared<const Deliver>(std::move(deliver))) {}

void MainLoopEvents::emit(std::string_view event, std::string payload_json) {
  // Idle sources of one priority run in the order they were added: events keep their order.
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver_queued,
                  new QueuedEvent{deliver_, std::string(event), std::move(payload_json)}, free_queued);
}

void finish_request(WebKitURISchemeRequest* request, const platform::AssetResponse& answer) {
  // The body is copied into the stream; the answer may go away at once.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  // A bare type: with a charset parameter WebKit does not apply the stylesheet.
  webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (answer.content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", answer.content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_embedded(WebKitURISchemeRequest* request) {
  finish_request(request, platform::serve_asset(webkit_uri_scheme_request_get_uri(request)));
}

Shell::Shell(const ShellContext& context, ShellOptions options)
    : context_(context),
      options_(std::move(options)),
      events_([this](std::string event, std::string payload) { broadcast(event, payload); }) {
  if (!options_.serve_request) options_.serve_request = serve_embedded;
  // Made here, before the application starts its threads: setting the context up may change
  // the process environment for a moment (web_tuning.h).
  web_context_ = new_tuned_web_context();
}

Shell::~Shell() {
  windows_.clear();
  if (web_context_) g_object_unref(web_context_);
}

Result<void, std::string> Shell::run(CallHandler handler, std::function<void()> ready) {
  handler_ = std::move(handler);
  ready_ = std::move(ready);
  const std::string scheme(app_scheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // The app's scheme is a secure context with an origin of its own (its module scripts and
  // 'self' in the policy need both).
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request,
                                         &options_.serve_request, nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  // "Ready" is the first turn of the main loop.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        static_cast<Shell*>(self)->create_main_window();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  return {};
}

void Shell::create_main_window() {
  auto window = std::make_unique<AppWindow>(*this, context_.main_window, web_context_, options_.automation);
  AppWindow& created = *window;
  windows_.push_back(std::move(window));
  const std::string url =
      context_.dev_url.empty() ? std::string(app_origin) + context_.main_window.start_page : context_.dev_url;
  created.open(url);
  if (ready_) ready_();
}

void Shell::present_main_window() {
  for (const auto& window : windows_)
    if (window->label() == context_.main_window.label) window->present();
}

void Shell::broadcast(const std::string& event, const std::string& payload_json) {
  for (const auto& window : windows_) window->send_event(event, payload_json);
}

void Shell::window_closed(AppWindow* window) {
  // Deleted on the next turn: the window is still inside its own destroy signal here.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* context = static_cast<std::pair<Shell*, AppWindow*>*>(data);
        auto& windows = context->first->windows_;
        std::erase_if(windows, [&](const auto& w) { return w.get() == context->second; });
        if (windows.empty()) gtk_main_quit();
        delete context;
        return G_SOURCE_REMOVE;
      },
      new std::pair<Shell*, AppWindow*>(this, window));
}

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->context_.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* Shell::on_create_web_view(WebKitAutomationSession*, gpointer self) {
  // The driver takes the app's own window; the launcher never opens a second one.
  auto* shell = static_cast<Shell*>(self);
  for (const auto& window : shell->windows_)
    if (window->label() == shell->context_.main_window.label && window->web_view()) return window->web_view();
  return nullptr;
}

}  // namespace pellaro::shell::gtk
