#include "api/service_transfer.h"

#include <utility>

#include "api/service_client.h"
#include "throttle/throttle.h"

namespace pellaro::api {

namespace {

using Clock = std::chrono::steady_clock;

// The state of one transfer between curl's callbacks.
class TransferRun {
 public:
  explicit TransferRun(const TransferHooks& hooks) : hooks_(hooks) {}

  StreamHandlers handlers() {
    StreamHandlers handlers;
    handlers.on_headers = [this](long status, const HeaderList& headers) { return on_head(status, headers); };
    handlers.on_block = [this](std::string_view block) { return on_block(block); };
    handlers.on_tick = [this] { return steer(); };
    // Each block is booked on the throttle as it arrives and handed over once its instant has
    // come, while the transfer reads on for a moment so that receiving and waiting overlap.
    if (hooks_.throttle)
      handlers.book_block = [throttle = hooks_.throttle](std::size_t bytes) {
        return throttle->acquire(bytes, Clock::now());
      };
    return handlers;
  }

  Result<TransferOutcome> finish(const Result<StreamEnd, TransportFailure>& streamed) {
    if (failure_) return fail(std::move(*failure_));
    if (end_ != TransferEnd::completed) return TransferOutcome{status_, end_};
    if (!streamed) {
      const bool head_seen = status_ != 0 || is_body_failure(streamed.error());
      if (!head_seen) return fail(transport_error(streamed.error()));
      // A decoding failure or a body that stopped coming stays what it is; anything else after
      // the head is the body breaking off.
      const TransportFailure failure =
          streamed.error() == TransportFailure::network ? TransportFailure::body : streamed.error();
      return TransferOutcome{status_, TransferEnd::broken, failure};
    }
    return TransferOutcome{status_, TransferEnd::completed};
  }

 private:
  Flow stop_with(AppError error) {
    failure_ = std::move(error);
    return Flow::stop;
  }

  Flow on_head(long status, const HeaderList& headers) {
    status_ = status;
    if ((status == 401 || status == 403) && hooks_.on_unauthorized) return stop_with(hooks_.on_unauthorized(status));
    if (status == 429 && hooks_.rate_limited_message)
      return stop_with(make_error("rate_limited", *hooks_.rate_limited_message));
    if (hooks_.on_head) {
      auto wanted = hooks_.on_head(status, headers);
      if (!wanted) return stop_with(std::move(wanted).error());
      if (*wanted == Flow::stop) {
        end_ = TransferEnd::head_only;
        return Flow::stop;
      }
    }
    if (hooks_.on_progress) last_progress_ = now() - std::chrono::seconds(1);  // the first block reports at once
    return steer();
  }

  Flow on_block(std::string_view block) {
    // A block that arrives once the caller wants to stop is not handed over.
    if (steer() == Flow::stop) return Flow::stop;
    if (hooks_.on_block) {
      if (auto taken = hooks_.on_block(block); !taken) return stop_with(std::move(taken).error());
    }
    received_ += block.size();
    if (hooks_.on_progress) {
      const auto instant = now();
      if (instant - last_progress_ >= hooks_.progress_interval) {
        last_progress_ = instant;
        hooks_.on_progress(received_);
      }
    }
    return Flow::proceed;
  }

  Clock::time_point now() const { return hooks_.now ? hooks_.now() : Clock::now(); }

  // Once the head is in, before every block and on the idle tick, so that pause and cancel act
  // even while the server sends nothing.
  Flow steer() {
    if (!hooks_.steer) return Flow::proceed;
    switch (hooks_.steer()) {
      case Steering::proceed: return Flow::proceed;
      case Steering::pause: end_ = TransferEnd::paused; return Flow::stop;
      case Steering::cancel: end_ = TransferEnd::cancelled; return Flow::stop;
    }
    return Flow::proceed;
  }

  const TransferHooks& hooks_;
  long status_ = 0;
  TransferEnd end_ = TransferEnd::completed;
  std::optional<AppError> failure_;
  std::uint64_t received_ = 0;
  Clock::time_point last_progress_{};
};

}  // namespace

Result<TransferOutcome> run_service_transfer(const ServiceClient& client, const TransferRequest& request,
                                             const TransferHooks& hooks) {
  Request built = client.get(request.url);
  if (request.token && client.is_service_origin(request.url)) built.bearer(*request.token);
  if (request.range) built.header("Range", *request.range);
  if (request.timeout) built.timeout(request.timeout);
  if (request.stall_limit) built.stall_limit(request.stall_limit);
  TransferRun run(hooks);
  auto streamed = built.stream(run.handlers());
  return run.finish(streamed);
}

}  // namespace pellaro::api
