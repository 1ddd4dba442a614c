#include "platform/shell/gtk/app_window.h"

#include <sys/random.h>

#include <array>
#include <cstdio>
#include <memory>

#include "embedded_assets.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/shell/gtk/web_tuning.h"

namespace pellaro::shell::gtk {

namespace {

// A drag makes the window lose focus for a moment and take it back; a change must last this
// long before the page hears of it.
constexpr guint focus_quiet_ms = 150;

// Wherever the page has not painted, the window shows its background colour instead of the
// theme's; the window buttons float on the page without a bar behind them.
constexpr const char* window_css = R"css(
window.pellaro-window, window.pellaro-window > .background, .pellaro-content {
  background-color: %s;
}
headerbar.pellaro-buttons {
  background: transparent;
  border: none;
  box-shadow: none;
  min-height: 0;
  padding: 6px 8px;
}
)css";

std::string css_colour(Rgba colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
  return text;
}

std::string new_bridge_key() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  std::string key;
  for (unsigned char byte : bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    key += digits[byte >> 4];
    key += digits[byte & 0xF];
  }
  return key;
}

// Replies are JavaScript strings made in a context of the UI process: the page receives the
// envelope's JSON text unchanged and parses it in the bridge. (A JSON value converted here would
// reach the page with its object members reordered.)
JSCContext* reply_context() {
  static JSCContext* context = jsc_context_new();
  return context;
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  std::string envelope;
};

gboolean send_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  JSCValue* value = jsc_value_new_string(reply_context(), pending->envelope.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  return G_SOURCE_REMOVE;
}

void free_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  webkit_script_message_reply_unref(pending->reply);
  delete pending;
}

// Answers on the main thread whichever thread calls it: async commands answer from workers.
void post_reply(WebKitScriptMessageReply* reply, std::string envelope) {
  g_idle_add_full(G_PRIORITY_DEFAULT, send_reply,
                  new PendingReply{webkit_script_message_reply_ref(reply), std::move(envelope)},
                  free_reply);
}

void reply_now(WebKitScriptMessageReply* reply, const Answer& answer) {
  post_reply(reply, envelope_json(answer));
}

Answer refusal(std::string_view message) { return Answer{false, refusal_json(message)}; }

}  // namespace

AppWindow::AppWindow(Shell& shell, const WindowSettings& settings, WebKitWebContext* web_context,
                     bool automation)
    : shell_(shell), settings_(settings) {
  build_widgets();
  build_web_view(web_context, automation);
}

AppWindow::~AppWindow() {
  if (focus_timer_) g_source_remove(focus_timer_);
  if (last_press_) gdk_event_free(last_press_);
  if (content_) {
    webkit_user_content_manager_unregister_script_message_handler(content_, message_handler_name.data());
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (web_view_) g_signal_handlers_disconnect_by_data(web_view_, this);
    gtk_widget_destroy(window_);
  }
}

void AppWindow::build_widgets() {
  if (settings_.dark)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  GtkCssProvider* css = gtk_css_provider_new();
  const std::string background = css_colour(settings_.background);
  gchar* css_text = g_strdup_printf(window_css, background.c_str());
  gtk_css_provider_load_from_data(css, css_text, -1, nullptr);
  g_free(css_text);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_style_context_add_class(gtk_widget_get_style_context(window_), "pellaro-window");
  gtk_window_set_title(GTK_WINDOW(window_), settings_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), settings_.width, settings_.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  if (settings_.centred) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

  if (!settings_.title_visible) {
    // An empty title bar that is never shown: the window keeps its client-side frame (resize
    // edges, shadow) but draws no bar, so the page starts at the window's top edge.
    GtkWidget* no_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(no_bar, TRUE);
    gtk_window_set_titlebar(GTK_WINDOW(window_), no_bar);
  }

  overlay_ = gtk_overlay_new();
  gtk_style_context_add_class(gtk_widget_get_style_context(overlay_), "pellaro-content");
  // The minimum is the page's: the window can never be made smaller than this.
  gtk_widget_set_size_request(overlay_, settings_.min_width, settings_.min_height);
  gtk_container_add(GTK_CONTAINER(window_), overlay_);

  if (!settings_.title_visible) {
    // The window buttons, alone, over the page's top left corner. A header bar draws them and
    // wires them to the window (close, minimise, maximise/restore); it has no title and no
    // background, and covers only the buttons, so the rest of the top edge belongs to the page.
    GtkWidget* buttons = gtk_header_bar_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(buttons), "pellaro-buttons");
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(buttons), "close,minimize,maximize:");
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(buttons), TRUE);
    GtkWidget* no_title = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(buttons), no_title);
    gtk_widget_set_halign(buttons, GTK_ALIGN_START);
    gtk_widget_set_valign(buttons, GTK_ALIGN_START);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), buttons);
  }

  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_is_active), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

void AppWindow::build_web_view(WebKitWebContext* web_context, bool automation) {
  content_ = webkit_user_content_manager_new();
  // Connected before registering, so that no message can arrive unheard.
  const std::string signal = "script-message-with-reply-received::" + std::string(message_handler_name);
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_, message_handler_name.data(), nullptr);

  // The bridge goes into the app's top frame only, before any script of the page.
  const std::string app_pattern = std::string(app_origin) + "/*";
  std::string dev_pattern;
  std::vector<const gchar*> allow = {app_pattern.c_str()};
  if (!shell_.context().dev_url.empty()) {
    dev_pattern = shell_.context().dev_url + "*";
    allow.push_back(dev_pattern.c_str());
  }
  allow.push_back(nullptr);
  const std::string_view bridge = build::bridge_script();
  const std::string bridge_source(bridge);
  WebKitUserScript* script = webkit_user_script_new(
      bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);

  WebKitSettings* web_settings = new_web_view_settings();
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                           "user-content-manager", content_, "settings", web_settings,
                                           "is-controlled-by-automation", automation ? TRUE : FALSE,
                                           nullptr));
  g_object_unref(web_settings);
  const Rgba colour = settings_.background;
  const GdkRGBA background{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0,
                           colour.alpha / 255.0};
  webkit_web_view_set_background_color(web_view_, &background);

  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(web_view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(web_view_, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  if (automation) g_signal_connect(web_view_, "close", G_CALLBACK(on_view_close), this);

  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(web_view_));
}

void AppWindow::open(const std::string& url) {
  webkit_web_view_load_uri(web_view_, url.c_str());
  // Shown piece by piece: showing everything would also show the title bar kept hidden.
  gtk_widget_show(overlay_);
  gtk_widget_show(GTK_WIDGET(web_view_));
  gtk_container_foreach(GTK_CONTAINER(overlay_), [](GtkWidget* child, gpointer) { gtk_widget_show_all(child); },
                        nullptr);
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void AppWindow::present() {
  if (window_ && !destroyed_) gtk_window_present(GTK_WINDOW(window_));
}

void AppWindow::close() {
  if (window_ && !destroyed_) gtk_widget_destroy(window_);
}

void AppWindow::send_event(std::string name, std::string payload_json) {
  if (destroyed_) return;
  deliver(events_.emit(std::move(name), std::move(payload_json)));
}

void AppWindow::deliver(const std::vector<PageEvents::Event>& events) {
  for (const PageEvents::Event& event : events) {
    const std::string script = event_delivery_script(event.name, event.payload_json);
    webkit_web_view_evaluate_javascript(web_view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

// ---- Bridge -----------------------------------------------------------------------------------

gboolean AppWindow::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<AppWindow*>(self)->handle_message(message, reply);
  return TRUE;  // every message is answered, now or later
}

void AppWindow::handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  // Only the app's own page may talk to the native side: the view must show an app document.
  const gchar* uri = web_view_ ? webkit_web_view_get_uri(web_view_) : nullptr;
  if (destroyed_ || !uri || !is_app_document(uri, shell_.context().dev_url)) {
    reply_now(reply, refusal(bridge_refusals::not_from_app));
    return;
  }
  gchar* text = jsc_value_to_json(message, 0);
  auto parsed = parse_page_message(text ? text : "");
  g_free(text);
  if (!parsed) {
    reply_now(reply, refusal(parsed.error()));
    return;
  }
  if (parsed->hello) {
    // The bridge runs before anything else in the top frame and says hello first; whoever comes
    // later in the same document (another frame, a later script) gets no key.
    if (key_given_) {
      reply_now(reply, refusal(bridge_refusals::key_taken));
      return;
    }
    key_given_ = true;
    key_ = new_bridge_key();
    reply_now(reply, Answer{true, "\"" + key_ + "\""});  // hex digits: a plain JSON string
    deliver(events_.page_ready());
    return;
  }
  if (!key_given_ || parsed->call.key != key_) {
    reply_now(reply, refusal(bridge_refusals::bad_key));
    return;
  }
  handle_call(std::move(parsed->call), reply);
}

void AppWindow::handle_call(CallMessage call, WebKitScriptMessageReply* reply) {
  const CallRoute route = route_call(call.command, shell_.context().granted_builtins);
  if (route != CallRoute::program) {
    bool ok = false;
    std::string value = handle_builtin(route, call, ok);
    reply_now(reply, ok ? Answer{true, std::move(value)} : refusal(value));
    return;
  }
  // The responder may be answered on a worker thread; the reply is kept until then.
  WebKitScriptMessageReply* kept = webkit_script_message_reply_ref(reply);
  Responder responder([kept](Answer answer) {
    post_reply(kept, envelope_json(answer));
    webkit_script_message_reply_unref(kept);
  });
  shell_.handle_call(IpcCall{std::move(call.command), std::move(call.args_json), std::move(responder)});
}

std::string AppWindow::handle_builtin(CallRoute route, const CallMessage& call, bool& ok) {
  ok = false;
  switch (route) {
    case CallRoute::listen: {
      auto args = parse_listen_args(call.args_json);
      if (!args) return std::move(args).error();
      ok = true;
      deliver(events_.listen(args->event, args->handler));
      return "null";
    }
    case CallRoute::unlisten: {
      auto handler = parse_unlisten_args(call.args_json);
      if (!handler) return std::move(handler).error();
      events_.unlisten(*handler);
      ok = true;
      return "null";
    }
    case CallRoute::start_dragging:
      if (!start_dragging()) return "no pressed button to drag the window with";
      ok = true;
      return "null";
    case CallRoute::refused_builtin:
    case CallRoute::program:
      break;
  }
  return bridge_refusals::builtin_not_allowed(call.command);
}

gboolean AppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
  auto* window = static_cast<AppWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);  // the launcher has one window
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // No frame of the window ever leaves the app: the bridge must never face another site.
  if (uri && (is_app_document(uri, window->shell_.context().dev_url) || g_str_equal(uri, "about:blank")))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void AppWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<AppWindow*>(self);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new document: it gets its own key, and its listeners start afresh.
  window->key_given_ = false;
  window->key_.clear();
  window->events_.page_replaced();
}

gboolean AppWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  on_load_changed(nullptr, WEBKIT_LOAD_COMMITTED, self);
  return FALSE;
}

// ---- Dragging and focus -------------------------------------------------------------------------

gboolean AppWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* window = static_cast<AppWindow*>(self);
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  if (window->last_press_) gdk_event_free(window->last_press_);
  window->last_press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  return FALSE;  // the page gets the press as well
}

gboolean AppWindow::on_button_release(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* window = static_cast<AppWindow*>(self);
  if (event->button == GDK_BUTTON_PRIMARY && window->last_press_) {
    gdk_event_free(window->last_press_);
    window->last_press_ = nullptr;
  }
  return FALSE;
}

bool AppWindow::start_dragging() {
  // The page asks after its own mousedown; the press it answers to is the one kept here. Once
  // the button is up there is nothing left to drag with.
  if (!last_press_ || destroyed_) return false;
  const GdkEventButton& press = last_press_->button;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press.button),
                             static_cast<gint>(press.x_root), static_cast<gint>(press.y_root), press.time);
  gdk_event_free(last_press_);
  last_press_ = nullptr;
  return true;
}

void AppWindow::on_is_active(GObject*, GParamSpec*, gpointer self) {
  static_cast<AppWindow*>(self)->focus_changed();
}

void AppWindow::focus_changed() {
  focus_.changed(gtk_window_is_active(GTK_WINDOW(window_)));
  if (focus_timer_) g_source_remove(focus_timer_);
  focus_timer_ = g_timeout_add(focus_quiet_ms, on_focus_quiet, this);
}

gboolean AppWindow::on_focus_quiet(gpointer self) {
  auto* window = static_cast<AppWindow*>(self);
  window->focus_timer_ = 0;
  window->focus_settled();
  return G_SOURCE_REMOVE;
}

void AppWindow::focus_settled() {
  const std::optional<bool> settled = focus_.settle();
  if (!settled) return;
  send_event(std::string(*settled ? focus_event : blur_event), "null");
}

void AppWindow::on_view_close(WebKitWebView*, gpointer self) { static_cast<AppWindow*>(self)->close(); }

void AppWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<AppWindow*>(self);
  window->destroyed_ = true;
  window->window_ = nullptr;
  window->web_view_ = nullptr;
  window->shell_.window_closed(window);
}

}  // namespace pellaro::shell::gtk
