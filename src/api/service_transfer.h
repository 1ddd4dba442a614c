#pragma once
// One download through the shared client, as the game download, the file-by-file engine's range
// requests and the launcher update download all make it. What they share is decided here once:
//   - the app token goes only to the service origin (the client also drops it when a redirect
//     leaves the origin);
//   - the caller sees the final status and headers before any byte of the body and decides
//     whether the body is read at all;
//   - 401 and 403 go to the caller's hook (a game download expires the session there), 429 is
//     `rate_limited` with the caller's message;
//   - pause and cancel are asked for once the head has come, before every block and on the idle
//     tick, about every 100 ms also while the server sends nothing, and drop the connection;
//   - blocks are paced through the shared throttle when one is given;
//   - progress goes out at most every `progress_interval` while bytes arrive, for the first block
//     of every answer at once;
//   - a failure before the head is `network` (`bad_response` for an answer that cannot be
//     decoded); a body that breaks off after the head ends the transfer `broken`, and each caller
//     says what that means for it.
// Call it from a task: it runs for as long as the transfer takes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_types.h"
#include "core/error.h"
#include "core/result.h"

namespace pellaro {
class Throttle;
}

namespace pellaro::api {

class ServiceClient;

inline constexpr std::chrono::milliseconds transfer_progress_interval{200};

// What the caller's job wants; asked after every block and on every idle tick.
enum class Steering { proceed, pause, cancel };

struct TransferRequest {
  std::string url;                          // absolute
  std::optional<std::string> token;         // sent as a bearer token, only to the service origin
  std::optional<std::string> range;         // the Range header's value, e.g. "bytes=100-"
  std::optional<std::chrono::milliseconds> timeout;  // none: a download never times out by itself
  std::optional<std::chrono::milliseconds> stall_limit = std::nullopt;  // see Request::stall_limit
};

struct TransferHooks {
  // The final answer's head, before any of its body. proceed: read the body; stop: drop it (the
  // transfer ends `head_only`). A failure ends the transfer with that error. Empty: read it.
  std::function<Result<Flow>(long status, const HeaderList& headers)> on_head;
  // Each block of the body, in order, after its pacing. A failure ends the transfer.
  std::function<Result<void>(std::string_view block)> on_block;
  // Empty: the transfer is never paused or cancelled.
  std::function<Steering()> steer;
  // While bytes arrive, with the body bytes of this answer received so far.
  std::function<void(std::uint64_t received)> on_progress;
  // 401 and 403: the error to answer. Empty: those statuses go to on_head like any other.
  std::function<AppError(long status)> on_unauthorized;
  // 429: `rate_limited` with this message. Empty: 429 goes to on_head like any other status.
  std::optional<std::string> rate_limited_message;
  Throttle* throttle = nullptr;  // pacing of the body; none: as fast as it comes
  std::chrono::milliseconds progress_interval = transfer_progress_interval;
  // The instant progress is timed by; empty: the steady clock. Read once when the head arrives
  // and once per block, and only when there is an on_progress.
  std::function<std::chrono::steady_clock::time_point()> now;
};

enum class TransferEnd {
  completed,  // the body was read to its end
  head_only,  // on_head did not want the body; the connection was dropped
  paused,     // the caller asked to pause; the connection was dropped
  cancelled,  // the caller asked to cancel; the connection was dropped
  broken,     // the body broke off after the head; `failure` says how
};

struct TransferOutcome {
  long status = 0;
  TransferEnd end = TransferEnd::completed;
  // For `broken`: `body` when the connection was cut, `body_timed_out` when the body stopped
  // coming for the time-out or the stall limit, `decoding` when the body could not be decoded
  // (broken chunks, a bad compression).
  TransportFailure failure = TransportFailure::body;
};

Result<TransferOutcome> run_service_transfer(const ServiceClient& client, const TransferRequest& request,
                                             const TransferHooks& hooks);

}  // namespace pellaro::api
