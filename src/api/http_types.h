#pragma once
// Plain values shared by the request builder, the client and its callers: header lists, a
// buffered answer, and the callbacks of a streamed transfer.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ascii.h"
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

// A whole answer, read into memory. Any status is an answer: callers judge statuses themselves.
struct Response {
  long status = 0;
  HeaderList headers;  // of the final answer, after redirects
  std::string body;
};

// Decides from an answer's status, before any of its body is read, whether the body is wanted.
using BodyFilter = std::function<bool(long status)>;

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
  // Optional pacing: books each block of the body as it arrives and answers the instant before
  // which it must not reach `on_block` (none: as soon as the blocks before it have). While booked
  // blocks wait, the transfer reads on for up to `read_ahead` so that receiving overlaps the wait
  // instead of adding to it; blocks still waiting when the transfer stops are dropped unseen.
  std::function<std::optional<std::chrono::steady_clock::time_point>(std::size_t bytes)> book_block = nullptr;
};

inline constexpr std::chrono::milliseconds stream_tick_interval{100};

// A paced transfer goes on reading while its last held block is due within `read_ahead` and it
// holds fewer than `read_ahead_bytes`. Short enough that a new limit or a pause acts almost at
// once, long enough to ride out the scheduling jitter of a fast transfer.
inline constexpr std::chrono::milliseconds read_ahead{20};
inline constexpr std::size_t read_ahead_bytes = 8u << 20;

// How a streamed transfer ended when it did not fail.
enum class StreamEnd {
  completed,  // the whole body was delivered
  stopped,    // a callback asked to stop; the connection was dropped
};

}  // namespace pellaro::api
