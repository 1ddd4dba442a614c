#pragma once
// One call from the page: a command name, its arguments as JSON text, and the one-shot responder
// through which the shell's bridge gets the answer.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace pellaro {

// What the bridge receives for one call. `json` is the success value (compact JSON) when `ok`,
// otherwise the error value: an AppError object or a JSON string with the shell's own refusal.
struct Answer {
  bool ok = false;
  std::string json;
  bool operator==(const Answer&) const = default;
};

// Answers a call exactly once. Move-only; may be used from any thread (the sink decides how the
// answer reaches the page). A responder dropped without an answer rejects the call, so that the
// page's promise never waits forever.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;

  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // True until the call has been answered (or when there is nobody to answer).
  bool pending() const { return static_cast<bool>(sink_); }

  void resolve_json(std::string value_json);     // success, value already compact JSON
  void reject_app_error(const AppError& error);  // the program's own failure
  void refuse(std::string_view message);         // the shell's plain-string refusal

 private:
  void send(Answer answer);
  Sink sink_;
};

struct IpcCall {
  std::string name;
  std::string args_json = "{}";
  Responder responder;
};

// What a shell hands every call from the page to. Takes the call and answers it through its
// responder, now or later from any thread; returns false when it does not know the command (it has
// refused the call then). The shell knows nothing else of the application.
using CallHandler = std::function<bool(IpcCall)>;

// The JSON string form of a refusal text, e.g. "\"Command x not found\"".
std::string refusal_json(std::string_view message);

}  // namespace pellaro
