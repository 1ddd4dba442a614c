// The window shell's rules that need no display: which documents may use the bridge, what the
// page may send, how answers and events are written for the page, and when events reach it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <vector>

#include "platform/shell/shell.h"

namespace pellaro::shell {
namespace {

using nlohmann::json;

// build_shell_context(false) gives the release settings. Only the development flag adds a dev
// server URL, as the last check shows.
TEST(ShellContext, MainWindowAsTheLauncherShowsIt) {
  const ShellContext context = build_shell_context(false);
  const WindowSettings& window = context.main_window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Pellaro");
  EXPECT_EQ(std::pair(window.width, window.height), std::pair(1280, 800));
  EXPECT_EQ(std::pair(window.min_width, window.min_height), std::pair(980, 640));
  EXPECT_TRUE(window.centred);
  EXPECT_TRUE(window.dark);
  EXPECT_FALSE(window.title_visible);
  EXPECT_EQ(window.background.red, 0x14);
  EXPECT_EQ(window.background.green, 0x15);
  EXPECT_EQ(window.background.blue, 0x18);
  EXPECT_EQ(window.background.alpha, 0xFF);
  EXPECT_EQ(context.identifier, "com.pellaro.launcher");
  EXPECT_TRUE(context.dev_url.empty()) << "release builds never use the dev server";
  EXPECT_EQ(build_shell_context(true).dev_url, "http://127.0.0.1:1420/");
}

TEST(AppDocument, OnlyTheAppOriginAndInDevelopmentTheDevServer) {
  struct Case {
    const char* uri;
    bool release;
    bool development;
  };
  // The app scheme passes only for host localhost with no port, whatever the path, query or
  // fragment. The dev server must match its origin exactly, port included, so a longer port is
  // refused.
  const Case cases[] = {
      {"pellaro://localhost", true, true},
      {"pellaro://localhost/", true, true},
      {"pellaro://localhost/index.html?x#y", true, true},
      {"pellaro://localhost.evil.example/", false, false},
      {"pellaro://localhost:8080/", false, false},
      {"pellaro://other/", false, false},
      {"https://localhost/", false, false},
      {"http://127.0.0.1:1420/", false, true},
      {"http://127.0.0.1:1420/library", false, true},
      {"http://127.0.0.1:14200/", false, false},
      {"about:blank", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    // With an empty dev URL, is_app_document accepts only the app scheme.
    EXPECT_EQ(is_app_document(c.uri, ""), c.release) << c.uri;
    EXPECT_EQ(is_app_document(c.uri, dev_server_url), c.development) << c.uri;
  }
}

// A call keeps its args as JSON text, compared here by parsing rather than as strings because
// formatting may differ.
TEST(PageMessage, ReadsHelloAndCalls) {
  auto hello = parse_page_message(R"({"kind":"hello"})");
  ASSERT_TRUE(hello.ok());
  EXPECT_TRUE(hello->hello);

  auto call = parse_page_message(R"({"kind":"call","key":"k1","cmd":"settings_set_download_limit","args":{"mbps":1.5}})");
  ASSERT_TRUE(call.ok());
  EXPECT_FALSE(call->hello);
  EXPECT_EQ(call->call.key, "k1");
  EXPECT_EQ(call->call.command, "settings_set_download_limit");
  EXPECT_EQ(json::parse(call->call.args_json), json::parse(R"({"mbps":1.5})"));

  auto no_args = parse_page_message(R"({"kind":"call","key":"k","cmd":"app_info"})");
  ASSERT_TRUE(no_args.ok());
  // A call without args gets an empty object, so command handlers always receive an object.
  EXPECT_EQ(no_args->call.args_json, "{}");
}

TEST(PageMessage, RefusesWhatTheBridgeNeverSends) {
  // Anything that is not an object of a known kind, a call lacking a key or command, a non-string
  // command, and args that are not an object are all refused.
  const char* refused[] = {
      "", "[]", "\"hello\"", R"({})", R"({"kind":"other"})",
      R"({"kind":"call","key":"k"})",                      // no command
      R"({"kind":"call","cmd":"app_info"})",               // no key
      R"({"kind":"call","key":"k","cmd":7})",
      R"({"kind":"call","key":"k","cmd":"app_info","args":[1]})",
      R"({"kind":"call","key":"k","cmd":"app_info","args":"x"})",
  };
  for (const char* message : refused) EXPECT_FALSE(parse_page_message(message).ok()) << message;
}

// Names without the shell: prefix go to the program whatever their case. Builtins must match
// exactly and be in the granted list, so start_dragging is refused once the list lacks it.
TEST(CallRoute, OnlyTheGrantedBuiltinsRun) {
  const std::vector<std::string> granted = build_shell_context(false).granted_builtins;
  struct Case {
    const char* command;
    CallRoute route;
  };
  const Case cases[] = {
      {"app_info", CallRoute::program},
      {"App_Info", CallRoute::program},  // the command handler refuses it by name
      {"shell:listen", CallRoute::listen},
      {"shell:unlisten", CallRoute::unlisten},
      {"shell:start_dragging", CallRoute::start_dragging},
      {"shell:open", CallRoute::refused_builtin},
      {"shell:emit", CallRoute::refused_builtin},
      {"shell:Listen", CallRoute::refused_builtin},
      {"shell:", CallRoute::refused_builtin},
  };
  for (const Case& c : cases) EXPECT_EQ(route_call(c.command, granted), c.route) << c.command;
  EXPECT_EQ(route_call("shell:start_dragging", {"shell:listen"}), CallRoute::refused_builtin);
}

// A non-empty event name without quotes and a positive handler id are required. A missing event
// gives exactly the message the page sees.
TEST(ListenArgs, EventNameAndHandlerRequired) {
  auto args = parse_listen_args(R"({"event":"game-progress","handler":3})");
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args->event, "game-progress");
  EXPECT_EQ(args->handler, 3u);

  EXPECT_EQ(parse_listen_args(R"({"handler":3})").error(), "command shell:listen missing required key event");
  EXPECT_FALSE(parse_listen_args(R"({"event":"a\"b","handler":3})").ok());
  EXPECT_FALSE(parse_listen_args(R"({"event":"","handler":3})").ok());
  EXPECT_FALSE(parse_listen_args(R"({"event":"x","handler":0})").ok());
  EXPECT_FALSE(parse_listen_args(R"({"event":"x","handler":-1})").ok());
  EXPECT_EQ(parse_unlisten_args(R"({"handler":9})").value(), 9u);
  EXPECT_FALSE(parse_unlisten_args(R"({})").ok());
}

// Success puts the parsed answer under value and failure puts it under error, whether that error
// is an object or a plain string.
TEST(Envelope, CarriesTheValueOrTheExactErrorValue) {
  struct Case {
    Answer answer;
    json expected;
  };
  const std::vector<Case> cases = {
      {{true, R"({"platform":"macos"})"}, {{"ok", true}, {"value", {{"platform", "macos"}}}}},
      {{true, "null"}, {{"ok", true}, {"value", nullptr}}},
      {{false, R"({"code":"invalid","message":"Invalid link."})"},
       {{"ok", false}, {"error", {{"code", "invalid"}, {"message", "Invalid link."}}}}},
      {{false, R"("Command x not found")"}, {{"ok", false}, {"error", "Command x not found"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(json::parse(envelope_json(c.answer)), c.expected) << c.answer.json;
  // An answer that is not JSON never reaches the page as code or as a broken reply.
  const json broken = json::parse(envelope_json({true, "{\"a\":"}));
  // Unparseable answer text becomes a failed envelope with a string error instead of being
  // embedded.
  EXPECT_EQ(broken["ok"], false);
  EXPECT_TRUE(broken["error"].is_string());
}

TEST(EventScript, PayloadTravelsAsTextNeverAsCode) {
  const std::string script = event_delivery_script("game-progress", R"js({"slug":"x"});alert(1)//)js");
  // The payload appears only inside a JSON string literal: its quote is escaped.
  EXPECT_NE(script.find(R"js("{\"slug\":\"x\"});alert(1)//")js"), std::string::npos) << script;
  // The object's opening never appears unescaped, so the payload cannot close the literal and run
  // as script.
  EXPECT_EQ(script.find(R"({"slug")"), std::string::npos) << script;
}

class PageEventsTest : public ::testing::Test {
 protected:
  using Event = PageEvents::Event;
  // At most three waiting events are kept, and the oldest is dropped first, as the unlisten test
  // shows.
  PageEvents events{3};
};

// emit returns what to deliver now, and that is nothing until the page is ready and the name has a
// listener. Otherwise the event waits. page_ready and listen flush any waiting events that can now
// go out.
TEST_F(PageEventsTest, WaitUntilThePageIsReadyAndListens) {
  EXPECT_TRUE(events.emit("game-progress", "1").empty());
  EXPECT_TRUE(events.page_ready().empty()) << "nobody listens yet";
  EXPECT_TRUE(events.emit("update-progress", "2").empty());
  EXPECT_EQ(events.listen("game-progress", 1), std::vector<Event>({{"game-progress", "1"}}));
  EXPECT_EQ(events.emit("game-progress", "3"), std::vector<Event>({{"game-progress", "3"}}));
  EXPECT_EQ(events.waiting(), 1u);  // update-progress still waits for its listener
}

TEST_F(PageEventsTest, WaitingEventsOfSeveralNamesGoOutInTheOrderSent) {
  events.listen("update-progress", 1);
  events.listen("game-progress", 2);
  for (auto [name, payload] : {std::pair{"update-progress", "1"}, {"game-progress", "2"}, {"update-progress", "3"}})
    EXPECT_TRUE(events.emit(name, payload).empty()) << "the page is not ready yet";
  // Waiting events go out in the order they were emitted, not grouped by name.
  EXPECT_EQ(events.page_ready(), std::vector<Event>({{"update-progress", "1"}, {"game-progress", "2"},
                                                     {"update-progress", "3"}}));
  EXPECT_EQ(events.waiting(), 0u);
}

TEST_F(PageEventsTest, NewDocumentDropsListenersButKeepsWaitingEvents) {
  events.page_ready();
  events.listen("game-progress", 1);
  // Replacing the page drops the listeners and the ready state but keeps the waiting events, so
  // the reload below still receives them.
  events.page_replaced();
  EXPECT_TRUE(events.emit("game-progress", "1").empty());
  EXPECT_TRUE(events.listen("game-progress", 1).empty()) << "the new page is not ready yet";
  events.page_replaced();
  events.page_ready();
  // The event goes to whichever handler listens for the name first after page_ready, here a new
  // id.
  EXPECT_EQ(events.listen("game-progress", 7), std::vector<Event>({{"game-progress", "1"}}));
}

TEST_F(PageEventsTest, UnlistenStopsDeliveryAndTheQueueKeepsTheNewest) {
  events.page_ready();
  events.listen("game-progress", 1);
  events.unlisten(1);
  // With no listener left, all four wait and the bound of three drops the first, so the new
  // listener gets the three newest.
  for (const char* payload : {"1", "2", "3", "4"}) EXPECT_TRUE(events.emit("game-progress", payload).empty());
  EXPECT_EQ(events.listen("game-progress", 2),
            std::vector<Event>({{"game-progress", "2"}, {"game-progress", "3"}, {"game-progress", "4"}}));
}

TEST(FocusDebouncer, ABlinkReportsNothing) {
  FocusDebouncer focus;
  // changed records raw focus changes. settle reports the focus once per quiet period, and only if
  // it differs from the last state reported.
  focus.changed(true);
  EXPECT_EQ(focus.settle(), std::optional<bool>(true));
  // A drag: out of focus and back within one quiet period.
  focus.changed(false);
  focus.changed(true);
  // Ending where it started, true as last reported, gives nothing to report.
  EXPECT_EQ(focus.settle(), std::nullopt);
  focus.changed(false);
  EXPECT_EQ(focus.settle(), std::optional<bool>(false));
  // Settling again with no change in between reports nothing.
  EXPECT_EQ(focus.settle(), std::nullopt);
}

}  // namespace
}  // namespace pellaro::shell
