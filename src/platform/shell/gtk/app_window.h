#pragma once
// One window of the launcher: a GTK window whose whole client area is the web view, with the
// window buttons laid over its top left corner, and the page's side of the bridge (calls, events,
// dragging, focus). Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>

#include "platform/shell/shell.h"

namespace pellaro::shell::gtk {

class Shell;

class AppWindow {
 public:
  AppWindow(Shell& shell, const WindowSettings& settings, WebKitWebContext* web_context, bool automation);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  const std::string& label() const { return settings_.label; }
  WebKitWebView* web_view() const { return web_view_; }
  GtkWindow* window() const { return GTK_WINDOW(window_); }

  // Loads the start page (or the development server's page) and shows the window.
  void open(const std::string& url);
  void close();
  // Brings the window forward: shown, raised above the others and focused.
  void present();

  // Hands an event to this window's page now, or keeps it until the page can take it.
  void send_event(std::string name, std::string payload_json);

 private:
  void build_widgets();
  void build_web_view(WebKitWebContext* web_context, bool automation);
  void deliver(const std::vector<PageEvents::Event>& events);
  void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);
  void handle_call(CallMessage call, WebKitScriptMessageReply* reply);
  std::string handle_builtin(CallRoute route, const CallMessage& call, bool& ok);
  bool start_dragging();
  void focus_changed();
  void focus_settled();

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer self);
  static void on_is_active(GObject*, GParamSpec*, gpointer self);
  static gboolean on_focus_quiet(gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

  Shell& shell_;
  WindowSettings settings_;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;

  std::string key_;           // this document's bridge key; empty until the bridge says hello
  bool key_given_ = false;
  PageEvents events_;
  GdkEvent* last_press_ = nullptr;  // the web view's pressed primary button, until released
  FocusDebouncer focus_;
  guint focus_timer_ = 0;
  bool destroyed_ = false;
};

}  // namespace pellaro::shell::gtk
