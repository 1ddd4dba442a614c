#include "lib/ipc_call.h"

#include <nlohmann/json.hpp>

namespace pellaro {

namespace {
constexpr std::string_view unanswered_message = "the command ended without an answer";
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) refuse(unanswered_message);
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) refuse(unanswered_message);
}

void Responder::resolve_json(std::string value_json) { send(Answer{true, std::move(value_json)}); }

void Responder::reject_app_error(const AppError& error) {
  send(Answer{false, serialize_app_error(error)});
}

void Responder::refuse(std::string_view message) { send(Answer{false, refusal_json(message)}); }

void Responder::send(Answer answer) {
  // Taking the sink first makes a second answer a no-op, whatever the sink does.
  Sink sink = std::exchange(sink_, nullptr);
  if (sink) sink(std::move(answer));
}

std::string refusal_json(std::string_view message) {
  // Names in refusals come from the page and may hold any bytes; replace keeps dump from throwing.
  return nlohmann::json(std::string(message)).dump(-1, ' ', false,
                                                   nlohmann::json::error_handler_t::replace);
}

}  // namespace pellaro
