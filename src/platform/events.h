#pragma once
// Events that the native side sends to every window ("game-progress", "update-progress").
#include <string>
#include <string_view>

namespace pellaro::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Thread-safe; never fails. The payload is compact JSON text.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// Drops every event (contexts without a window).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

}  // namespace pellaro::platform
