#pragma once
// Plain values shared by the request builder, the client and its callers: header lists, a
// buffered answer, and the callbacks of a streamed transfer.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/result.h"

namespace pellaro::api {

// Header fields in the order they were added; names compare without regard to ASCII case.
class HeaderList {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field, keeping any earlier one of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name with this one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The value of the first field of that name.
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// A whole answer, read into memory. Any status is an answer: callers judge statuses themselves.
struct Response {
  long status = 0;
  HeaderList headers;  // of the final answer, after redirects
  std::string body;
};

// The body read as one JSON value; `decoding` when it is not JSON.
Result<nlohmann::json, TransportFailure> json_body(const Response& response);

// What a streaming callback wants next.
enum class Flow { proceed, stop };

// Callbacks of a streamed transfer. All run on the thread that called `stream`; any may be empty.
struct StreamHandlers {
  // Once, when the head of the final answer (after redirects) has arrived.
  std::function<Flow(long status, const HeaderList& headers)> on_headers;
  // For every block of the body, in order; blocks are never empty.
  std::function<Flow(std::string_view block)> on_block;
  // About every `stream_tick_interval` for as long as the transfer runs, whether or not bytes
  // arrive, so that a caller can give up on a transfer that has gone quiet.
  std::function<Flow()> on_tick;
};

inline constexpr std::chrono::milliseconds stream_tick_interval{100};

// How a streamed transfer ended when it did not fail.
enum class StreamEnd {
  completed,  // the whole body was delivered
  stopped,    // a callback asked to stop; the connection was dropped
};

}  // namespace pellaro::api
