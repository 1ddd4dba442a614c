#pragma once
// One request to be sent through the shared client: built with the chained setters below, then
// sent buffered (`send`) or streamed (`stream`). Nothing is checked while building; a URL that
// cannot be used fails when the request is sent, as a `network` failure.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http_types.h"
#include "core/error.h"
#include "core/result.h"

namespace pellaro::api {

class ServiceClient;

class Request {
 public:
  Request(const ServiceClient& client, std::string method, std::string url);

  // Sets a header, replacing any earlier one of that name (an Accept set here replaces the
  // client's "*/*").
  Request& header(std::string name, std::string value);
  // Authorization "Bearer {token}". The value is never logged nor put in an error text.
  Request& bearer(std::string_view token);
  // The compact JSON text of `value` as the body; objects come out with their keys in
  // ascending byte order. Adds Content-Type "application/json" unless one is set already.
  Request& with_json_body(const nlohmann::json& value);
  // Limit on the whole exchange, from the start until the body has been read; none by default.
  Request& timeout(std::optional<std::chrono::milliseconds> limit);
  // Limit on how long the exchange may go without receiving a byte, from the start, while
  // waiting for the head and while reading the body (whole seconds; none by default). Unlike a
  // time-out it never ends a transfer that keeps making progress, however long it runs.
  Request& stall_limit(std::optional<std::chrono::milliseconds> limit);

  // Sends the request and reads the whole answer. Fails with `network` (or `decoding`) when no
  // answer's head arrived, with `body` when the head arrived and reading the body failed, and
  // with `decoding` when the body grows beyond `max_buffered_answer`.
  Result<Response, TransportFailure> send() const;
  // The same, but the body is read only when `wants_body` says so for the answer's status;
  // otherwise the connection is dropped at once and the answer comes back without a body, so
  // that a status that decides by itself never waits for a slow or broken body.
  Result<Response, TransportFailure> send(const BodyFilter& wants_body) const;
  // Sends the request and hands the answer over piece by piece (see StreamHandlers).
  Result<StreamEnd, TransportFailure> stream(const StreamHandlers& handlers) const;

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const HeaderList& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  std::optional<std::chrono::milliseconds> time_limit() const { return timeout_; }
  std::optional<std::chrono::milliseconds> stall_time_limit() const { return stall_limit_; }

 private:
  const ServiceClient* client_;
  std::string method_;
  std::string url_;
  HeaderList headers_;
  std::string body_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<std::chrono::milliseconds> stall_limit_;
};

}  // namespace pellaro::api
