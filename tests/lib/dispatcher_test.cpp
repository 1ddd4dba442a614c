/*
 * Tests the command dispatcher by running calls through a HeadlessShell whose handler is
 * command_handler(table, context). The fixture fills a CommandTable with commands that exist only
 * for the test and points the AppContext at a Library and a TaskRunner. Each test drives the shell
 * with invoke, handled, wait_answer or call and compares the Answer it records. The bodies_run
 * counter shows whether a body ran at all, so refusals can be shown to come before the body. The
 * last tests use Responder and refusal_json directly.
 */
#include "games/library.h"
#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "lib/task_runner.h"
#include "platform/shell/headless.h"
#include "version/pending_update.h"

namespace pellaro {
namespace {

using namespace std::chrono_literals;
using platform::HeadlessShell;

// Upper bound for every wait on an answer or a signal; a wait that reaches it fails its check.
constexpr auto generous = 30s;

// Commands that exist only here: they show what the dispatcher does around a body.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    // Registers the library state that set_limit and async_slug declare; needs_update shows what
    // happens to a command whose declared state is not registered.
    context.library = &library;
    // Async commands run on this runner; AsyncCallWithoutARunnerIsRefused clears it to show the
    // refusal.
    context.tasks = &tasks;
    // pending_update is left out on purpose: "needs_update" shows the unregistered-state refusal.
    using enum CommandKind;
    // Each entry gives the name, the kind, the managed state, the arguments in the order they are
    // read, and the body. The body quotes the slug so the answer is a JSON string: slug x answers
    // "x" with its quotes.
    table.add({"echo_slug", sync, ManagedState::none, {{"slug", ArgType::string}},
               [this](const CommandInput& in) -> CommandResult {
                 ++bodies_run;
                 return "\"" + in.args.text("slug") + "\"";
               }});
    // Answers the number as printed, so mbps 4294967295 answers 4294967295.
    table.add({"set_limit", sync, ManagedState::library, {{"mbps", ArgType::u32}},
               [this](const CommandInput& in) -> CommandResult {
                 ++bodies_run;
                 return std::to_string(in.args.u32("mbps"));
               }});
    // Declares slug before mbps; the refusal cases show that the first argument in this order to
    // fail is the one reported.
    table.add({"slug_then_mbps", sync, ManagedState::none,
               {{"slug", ArgType::string}, {"mbps", ArgType::u32}},
               [this](const CommandInput&) -> CommandResult {
                 ++bodies_run;
                 return std::string("null");
               }});
    // Takes no arguments, yet is still refused, because the state it declares is never registered.
    table.add({"needs_update", sync, ManagedState::pending_update, {},
               [this](const CommandInput&) -> CommandResult {
                 ++bodies_run;
                 return std::string("null");
               }});
    // Does not count in bodies_run; its failure becomes an error object with a code and a message.
    table.add({"refuses", sync, ManagedState::none, {},
               [](const CommandInput&) -> CommandResult {
                 return fail(make_error("invalid", "Unknown game."));
               }});
    // The thrown exception becomes code internal, with the exception's message.
    table.add({"throws", sync, ManagedState::none, {},
               [](const CommandInput&) -> CommandResult { throw std::runtime_error("boom"); }});
    // Same body as echo_slug but async: the body runs on the task runner, and the answer arrives
    // when the task ends.
    table.add({"async_slug", async, ManagedState::library, {{"slug", ArgType::string}},
               [this](const CommandInput& in) -> CommandResult {
                 ++bodies_run;
                 return "\"" + in.args.text("slug") + "\"";
               }});
    // Holds its worker until the test releases it, like an install that runs for minutes.
    table.add({"blocked", async, ManagedState::none, {},
               [this](const CommandInput&) -> CommandResult {
                 // Tells the test that this body now holds a worker; it then waits until the test
                 // calls release.set_value().
                 started.set_value();
                 release_future.wait();
                 return std::string("\"released\"");
               }});
  }

  // Everything a task touches is declared before `tasks`, whose destructor lets tasks finish.
  Library library;
  // Atomic because async bodies increment it on worker threads.
  std::atomic<int> bodies_run{0};
  std::promise<void> started;
  std::promise<void> release;
  // Waited on by the blocked body on its worker thread; the test completes it through release.
  std::shared_future<void> release_future = release.get_future().share();
  AppContext context;
  CommandTable table;
  TaskRunner tasks;
  // Declared last, so table and context exist before command_handler receives them, and the shell
  // is destroyed before them.
  HeadlessShell shell{command_handler(table, context)};
};

// The answer expected for a refusal: not ok, with the message encoded by refusal_json as a JSON
// string.
Answer refused(const std::string& message) { return Answer{false, refusal_json(message)}; }

TEST_F(DispatcherTest, UnknownNamesAreRefusedAndNotHandled) {
  // Names are matched exactly: a different case, a trailing space, the empty name and a prefix all
  // miss.
  for (const char* name : {"nope", "Echo_slug", "ECHO_SLUG", "echo_slug ", "", "echo"}) {
    SCOPED_TRACE(name);
    auto id = shell.invoke(name, R"({"slug":"a"})");
    // The handler reports the call as not taken, yet the shell still records a refusal for it.
    EXPECT_FALSE(shell.handled(id));
    // The name appears as given; for the empty name the message is Command, two spaces, not found.
    EXPECT_EQ(shell.wait_answer(id, generous), refused("Command " + std::string(name) + " not found"));
  }
  EXPECT_EQ(bodies_run, 0);
}

// One refused call: the command, its raw argument text, and the exact refusal message expected.
struct RefusalCase {
  const char* command;
  const char* args;
  const char* refusal;
};

class DispatcherRefusalTest : public DispatcherTest,
                              public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DispatcherRefusalTest, RefusesBeforeTheBodyRuns) {
  const RefusalCase& c = GetParam();
  auto id = shell.invoke(c.command, c.args);
  // Unlike an unknown name, the call is taken by the handler and then refused.
  EXPECT_TRUE(shell.handled(id));
  EXPECT_EQ(shell.wait_answer(id, generous), refused(c.refusal));
  EXPECT_EQ(bodies_run, 0);
}

// Keys are case-sensitive, so Slug counts as missing. Integers outside the u32 range are invalid
// values: -1, and 4294967296, one past the top. Other JSON kinds are invalid types. Arguments that
// are not an object, or not JSON at all, get a message that names no argument.
INSTANTIATE_TEST_SUITE_P(
    Arguments, DispatcherRefusalTest,
    ::testing::Values(
        RefusalCase{"echo_slug", "{}", "command echo_slug missing required key slug"},
        RefusalCase{"echo_slug", R"({"Slug":"a"})", "command echo_slug missing required key slug"},
        RefusalCase{"echo_slug", R"({"slug":5})",
                    "invalid args `slug` for command `echo_slug`: invalid type: integer `5`, expected a string"},
        RefusalCase{"echo_slug", R"({"slug":null})",
                    "invalid args `slug` for command `echo_slug`: invalid type: null, expected a string"},
        RefusalCase{"echo_slug", R"({"slug":{"a":1}})",
                    "invalid args `slug` for command `echo_slug`: invalid type: map, expected a string"},
        RefusalCase{"set_limit", R"({"mbps":-1})",
                    "invalid args `mbps` for command `set_limit`: invalid value: integer `-1`, expected u32"},
        RefusalCase{"set_limit", R"({"mbps":1.5})",
                    "invalid args `mbps` for command `set_limit`: invalid type: floating point `1.5`, expected u32"},
        RefusalCase{"set_limit", R"({"mbps":4294967296})",
                    "invalid args `mbps` for command `set_limit`: invalid value: integer `4294967296`, expected u32"},
        RefusalCase{"set_limit", R"({"mbps":"20"})",
                    "invalid args `mbps` for command `set_limit`: invalid type: string \"20\", expected u32"},
        RefusalCase{"set_limit", R"({"mbps":true})",
                    "invalid args `mbps` for command `set_limit`: invalid type: boolean `true`, expected u32"},
        RefusalCase{"set_limit", R"({"mbps":[20]})",
                    "invalid args `mbps` for command `set_limit`: invalid type: sequence, expected u32"},
        // Arguments are read in declared order, and the first failure is the one reported.
        RefusalCase{"slug_then_mbps", R"({"mbps":-1})", "command slug_then_mbps missing required key slug"},
        RefusalCase{"slug_then_mbps", R"({"slug":1,"mbps":-1})",
                    "invalid args `slug` for command `slug_then_mbps`: invalid type: integer `1`, expected a string"},
        RefusalCase{"slug_then_mbps", R"({"slug":"a"})", "command slug_then_mbps missing required key mbps"},
        RefusalCase{"echo_slug", "[\"a\"]",
                    "invalid args for command `echo_slug`: invalid type: sequence, expected a map of arguments"},
        RefusalCase{"echo_slug", "{\"slug\":",
                    "invalid args for command `echo_slug`: the arguments are not valid JSON"},
        // The managed state is read before any argument.
        RefusalCase{"needs_update", R"({"slug":1})",
                    "state not managed for field `pending_update` on command `needs_update`. You must "
                    "call `.manage()` before using this command"},
        RefusalCase{"async_slug", "{}", "command async_slug missing required key slug"}));

// Both ends of u32 are accepted: 0 and 4294967295. -0 reads as 0, unknown keys such as other are
// ignored, an empty slug is accepted, and whitespace around the object is allowed.
TEST_F(DispatcherTest, AcceptsTheWholeRangeOfEachArgumentType) {
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
  for (const Case& c : {Case{"set_limit", R"({"mbps":0})", "0"},
                        Case{"set_limit", R"({"mbps":4294967295})", "4294967295"},
                        Case{"set_limit", R"({"mbps":-0})", "0"},
                        Case{"set_limit", R"({"mbps":20000,"other":[1,2]})", "20000"},
                        Case{"echo_slug", R"({"slug":""})", "\"\""},
                        Case{"echo_slug", R"( {"slug":"a b"} )", "\"a b\""}}) {
    SCOPED_TRACE(c.args);
    // call invokes and waits in one step, so each case gets a fresh answer.
    EXPECT_EQ(shell.call(c.command, c.args, generous), (Answer{true, c.answer}));
  }
}

TEST_F(DispatcherTest, SyncCommandIsAnsweredOnceBeforeDispatchReturns) {
  Answer answer;
  int answers = 0;
  // Goes around the shell: dispatch_command is given an IpcCall whose Responder counts every
  // answer it receives.
  IpcCall call{"echo_slug", R"({"slug":"x"})", Responder([&](Answer a) {
                 answer = std::move(a);
                 ++answers;
               })};
  // For a sync command the body has run and answered by the time dispatch_command returns true, so
  // the answer and the count can be checked at once.
  EXPECT_TRUE(dispatch_command(table, context, std::move(call)));
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(answer, (Answer{true, "\"x\""}));
}

TEST_F(DispatcherTest, FailuresOfTheBodyAnswerAnErrorObject) {
  EXPECT_EQ(shell.call("refuses", "{}", generous),
            (Answer{false, R"({"code":"invalid","message":"Unknown game."})"}));
  EXPECT_EQ(shell.call("throws", "{}", generous),
            (Answer{false, R"({"code":"internal","message":"boom"})"}));
}

TEST_F(DispatcherTest, AsyncCommandRunsAsATaskAndAnswersWhenItEnds) {
  auto id = shell.invoke("async_slug", R"({"slug":"a"})");
  // The call is taken at once; its answer comes later, from the task.
  EXPECT_TRUE(shell.handled(id));
  EXPECT_EQ(shell.wait_answer(id, generous), (Answer{true, "\"a\""}));
  // Lets the task end completely, so a second answer, if one were sent, would already be counted.
  tasks.wait_idle();
  EXPECT_EQ(shell.answer_count(id), 1u);
}

TEST_F(DispatcherTest, ABlockedAsyncCommandStarvesNoOtherCall) {
  auto blocked = shell.invoke("blocked");
  // Waiting here makes sure the blocked body holds a worker before the other calls are made.
  ASSERT_EQ(started.get_future().wait_for(generous), std::future_status::ready);

  // Sync and async calls alike are answered while the long task holds its worker.
  EXPECT_EQ(shell.call("echo_slug", R"({"slug":"s"})", generous), (Answer{true, "\"s\""}));
  // An async call is answered too, so it was not left queued behind the blocked task.
  EXPECT_EQ(shell.call("async_slug", R"({"slug":"t"})", generous), (Answer{true, "\"t\""}));
  EXPECT_EQ(shell.answer_count(blocked), 0u);

  // Lets the blocked body return; only then does its answer, released, arrive.
  release.set_value();
  EXPECT_EQ(shell.wait_answer(blocked, generous), (Answer{true, "\"released\""}));
}

TEST_F(DispatcherTest, AsyncCallWithoutARunnerIsRefused) {
  // Cleared after the fixture has been built; the call is refused before its body runs.
  context.tasks = nullptr;
  EXPECT_EQ(shell.call("async_slug", R"({"slug":"a"})", generous),
            refused("no task runner for command `async_slug`"));
  EXPECT_EQ(bodies_run, 0);
}

TEST(ResponderTest, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  std::vector<Answer> answers;
  {
    // Only the first answer counts: the later resolve_json and refuse are ignored.
    Responder responder([&](Answer a) { answers.push_back(std::move(a)); });
    responder.resolve_json("1");
    responder.resolve_json("2");
    responder.refuse("late");
  }
  { Responder dropped([&](Answer a) { answers.push_back(std::move(a)); }); }
  EXPECT_EQ(answers, (std::vector<Answer>{{true, "1"},
                                          {false, refusal_json("the command ended without an answer")}}));
}

TEST(ResponderTest, RefusalIsAJsonStringEvenForUnusualNames) {
  // The message is escaped as a JSON string: the quotes become \" and the newline becomes \n.
  EXPECT_EQ(refusal_json("Command \"a\"\n not found"), R"("Command \"a\"\n not found")");
  // Bytes that are not UTF-8 are replaced rather than breaking the answer.
  EXPECT_EQ(refusal_json("x\xff"), "\"x\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace pellaro
