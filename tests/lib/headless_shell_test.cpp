/*
 * Tests the two test doubles of the headless platform. RecordingEventSink stores events emitted
 * from any thread, calls its listener once for each event, and lets a waiter block until a given
 * number of events of one name have arrived. HeadlessShell passes each invoke to its handler and
 * records the answers by call id, so a test can wait for an answer with or without a time-out and
 * count the answers.
 */
#include "platform/shell/headless.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace pellaro::platform {
namespace {

using namespace std::chrono_literals;

TEST(RecordingEventSinkTest, RecordsEventsFromManyThreadsAndWakesWaiters) {
  std::atomic<int> heard{0};
  RecordingEventSink sink([&](const RecordingEventSink::Event&) { ++heard; });
  // Nothing has been emitted, so waiting for a single event gives false after 1 ms.
  EXPECT_FALSE(sink.wait_for("game-progress", 1, 1ms));

  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&sink, i] {
      for (int j = 0; j < 25; ++j) sink.emit("game-progress", std::to_string(i * 100 + j));
    });
  sink.emit("update-progress", R"({"phase":"verifying"})");
  // Four senders send 25 events each, 100 in all; the update-progress event does not count toward
  // them.
  EXPECT_TRUE(sink.wait_for("game-progress", 100, 30s));
  for (auto& sender : senders) sender.join();

  const auto events = sink.events();
  // The 100 progress events plus the single update-progress event.
  EXPECT_EQ(events.size(), 101u);
  EXPECT_EQ(heard, 101);
  EXPECT_NE(std::find(events.begin(), events.end(),
                      RecordingEventSink::Event{"update-progress", R"({"phase":"verifying"})"}),
            events.end());
}

TEST(HeadlessShellTest, WaitingForAnAnswerThatHasNotComeTimesOut) {
  // The handler keeps the call's responder and answers it later, from another thread.
  std::optional<Responder> held;
  HeadlessShell shell([&held](IpcCall call) {
    held.emplace(std::move(call.responder));
    // Taking the call without answering it: handled is true while the answer is still pending.
    return true;
  });

  auto id = shell.invoke("hold");
  EXPECT_TRUE(shell.handled(id));
  // A time-out gives nullopt rather than an answer.
  EXPECT_EQ(shell.wait_answer(id, 10ms), std::nullopt);
  std::thread([&held] { held->resolve_json("true"); }).join();
  // Without a time-out, the wait lasts until the held responder resolves.
  EXPECT_EQ(shell.wait_answer(id), (Answer{true, "true"}));
  EXPECT_EQ(shell.answer_count(id), 1u);
}

}  // namespace
}  // namespace pellaro::platform
