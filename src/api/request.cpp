#include "api/request.h"

#include "api/service_client.h"

namespace pellaro::api {

Request::Request(const ServiceClient& client, std::string method, std::string url)
    : client_(&client), method_(std::move(method)), url_(std::move(url)) {}

Request& Request::header(std::string name, std::string value) {
  headers_.set(std::move(name), std::move(value));
  return *this;
}

Request& Request::bearer(std::string_view token) {
  return header("Authorization", "Bearer " + std::string(token));
}

Request& Request::with_json_body(const nlohmann::json& value) {
  // nlohmann::json keeps object members in a std::map, so they are written in ascending byte
  // order whatever order they were added in. Invalid UTF-8 is replaced rather than thrown on.
  body_ = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!headers_.contains("Content-Type")) headers_.add("Content-Type", "application/json");
  return *this;
}

Request& Request::timeout(std::optional<std::chrono::milliseconds> limit) {
  timeout_ = limit;
  return *this;
}

Request& Request::stall_limit(std::optional<std::chrono::milliseconds> limit) {
  stall_limit_ = limit;
  return *this;
}

Result<Response, TransportFailure> Request::send() const { return client_->send(*this); }

Result<Response, TransportFailure> Request::send(const BodyFilter& wants_body) const {
  return client_->send(*this, wants_body);
}

Result<StreamEnd, TransportFailure> Request::stream(const StreamHandlers& handlers) const {
  return client_->stream(*this, handlers);
}

}  // namespace pellaro::api
