#pragma once
// The shell without a window, for tests and developer tools: calls go straight to the call
// handler on the calling thread (the "main" thread of this shell), answers and events are
// recorded and can be waited for.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ipc_call.h"
#include "platform/events.h"

namespace pellaro::platform {

class HeadlessShell {
 public:
  using CallId = std::size_t;

  // What the handler uses must outlive every call's answer (answers may come from its tasks).
  explicit HeadlessShell(CallHandler handler);

  // Hands the call to the handler on this thread and returns its id. A sync command is answered before
  // this returns; an async one whenever its task ends.
  CallId invoke(std::string name, std::string args_json = "{}");

  // Whether the handler knew the name (false for "Command … not found").
  bool handled(CallId id) const;

  // The call's answer once it has one; nothing if `timeout` passes first.
  std::optional<Answer> wait_answer(CallId id, std::chrono::milliseconds timeout) const;
  // Waits as long as it takes (developer tools: installs run for minutes).
  Answer wait_answer(CallId id) const;

  // How many answers the call received; the responder guarantees at most one.
  std::size_t answer_count(CallId id) const;

  // invoke + wait_answer.
  std::optional<Answer> call(std::string name, std::string args_json = "{}",
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  struct Record {
    bool handled = false;
    std::size_t answers = 0;
    std::optional<Answer> answer;
  };
  // Shared with the responders, which may answer from worker threads.
  struct State {
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<Record> calls;
  };

  CallHandler handler_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Records every event (thread-safe) and optionally passes each to a listener as it comes.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
    bool operator==(const Event&) const = default;
  };
  using Listener = std::function<void(const Event&)>;

  explicit RecordingEventSink(Listener listener = nullptr) : listener_(std::move(listener)) {}

  void emit(std::string_view event, std::string payload_json) override;

  std::vector<Event> events() const;
  // Waits until at least `count` events named `name` have been recorded.
  bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  std::size_t count_locked(std::string_view name) const;

  Listener listener_;
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<Event> events_;
};

}  // namespace pellaro::platform
