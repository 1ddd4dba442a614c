/*
 * Runs calls through the handler without a window and records each call's fate in a State shared
 * with the responders. An answer that arrives from a worker thread after invoke has returned
 * therefore still lands in its record and wakes the waiters. invoke comes first, because the id it
 * returns indexes the record that every other method reads. RecordingEventSink keeps events in the
 * same way, under its own mutex, so they can be waited for.
 */
#include "platform/shell/headless.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace pellaro::platform {

HeadlessShell::HeadlessShell(CallHandler handler) : handler_(std::move(handler)) {}

HeadlessShell::CallId HeadlessShell::invoke(std::string name, std::string args_json) {
  CallId id;
  {
    std::lock_guard lock(state_->mutex);
    // The id is the record's index in calls. No record is ever removed, so the id stays valid for
    // the shell's lifetime.
    id = state_->calls.size();
    // The record exists before the handler runs, because a sync command answers inside handler_
    // and its responder writes to calls[id].
    state_->calls.emplace_back();
  }
  // The responder holds its own reference to the state rather than to this shell, so a late answer
  // from a task still has a record to land in. It counts every answer and keeps the last one.
  Responder responder([state = state_, id](Answer answer) {
    std::lock_guard lock(state->mutex);
    Record& record = state->calls[id];
    ++record.answers;
    record.answer = std::move(answer);
    state->answered.notify_all();
  });
  // The handler runs without the lock held. A sync answer takes the same non-recursive mutex from
  // this thread, so holding the lock here would deadlock.
  const bool handled = handler_(IpcCall{std::move(name), std::move(args_json), std::move(responder)});
  std::lock_guard lock(state_->mutex);
  state_->calls[id].handled = handled;
  return id;
}

bool HeadlessShell::handled(CallId id) const {
  std::lock_guard lock(state_->mutex);
  return state_->calls.at(id).handled;
}

std::optional<Answer> HeadlessShell::wait_answer(CallId id,
                                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // at() throws for an id that no invoke returned. The predicate also covers spurious wakeups and
  // an answer that came before the wait began.
  const bool arrived = state_->answered.wait_for(
      lock, timeout, [&] { return state_->calls.at(id).answer.has_value(); });
  if (!arrived) return std::nullopt;
  return state_->calls[id].answer;
}

Answer HeadlessShell::wait_answer(CallId id) const {
  std::unique_lock lock(state_->mutex);
  state_->answered.wait(lock, [&] { return state_->calls.at(id).answer.has_value(); });
  return *state_->calls[id].answer;
}

std::size_t HeadlessShell::answer_count(CallId id) const {
  std::lock_guard lock(state_->mutex);
  return state_->calls.at(id).answers;
}

std::optional<Answer> HeadlessShell::call(std::string name, std::string args_json,
                                          std::chrono::milliseconds timeout) {
  return wait_answer(invoke(std::move(name), std::move(args_json)), timeout);
}

void RecordingEventSink::emit(std::string_view event, std::string payload_json) {
  Event recorded{std::string(event), std::move(payload_json)};
  // The listener runs outside the lock so that it may read the record itself.
  if (listener_) listener_(recorded);
  std::lock_guard lock(mutex_);
  // The event is recorded after the listener has run, so wait_for cannot return before the
  // listener has seen it.
  events_.push_back(std::move(recorded));
  recorded_.notify_all();
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool RecordingEventSink::wait_for(std::string_view name, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(lock, timeout, [&] { return count_locked(name) >= count; });
}

// Callers already hold mutex_, since wait_for runs this inside its predicate with the lock taken.
std::size_t RecordingEventSink::count_locked(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      events_.begin(), events_.end(), [&](const Event& event) { return event.name == name; }));
}

}  // namespace pellaro::platform
