/*
 * Wraps ISA-L's raw inflate in two layers. RawInflate holds one heap-allocated inflate_state and
 * runs isal_inflate once per step over buffers the caller gives it. PushInflater drives it with
 * pushed input, decoding into its own 32 KiB buffer and handing each filled part to a sink through
 * deliver. For each entry, begin must come before feed and finish, because it resets the decoder
 * and the running counts. deliver is the one place that counts output against the expected size;
 * for deflated data the CRC-32 is read back from ISA-L's state instead of being computed here.
 */
#include "zip/inflate.h"

#include <algorithm>
#include <climits>
#include <isa-l/igzip_lib.h>

#include "zip/crc32.h"

namespace pellaro::zip {

// ISA-L's inflate state is large (its history and decoding tables): one per decoder, reused.
struct RawInflate::State {
  inflate_state state{};
};

// Resetting here leaves a new decoder ready for step() before any explicit reset().
RawInflate::RawInflate() : state_(std::make_unique<State>()) { reset(); }
RawInflate::~RawInflate() = default;

void RawInflate::reset() {
  isal_inflate_init(&state_->state);
  // Raw deflate, with the CRC-32 of the output kept as it is written.
  state_->state.crc_flag = ISAL_GZIP_NO_HDR;
  state_->state.avail_in = 0;
}

Result<RawInflate::Step, int> RawInflate::step(std::span<const std::uint8_t> in,
                                               std::span<std::uint8_t> out) {
  inflate_state& state = state_->state;
  // ISA-L's counters are 32-bit, so a longer span is only partly offered and the returned Step
  // says how much was used; for example, a 5 GiB input offers UINT32_MAX bytes.
  const auto in_size = static_cast<std::uint32_t>(std::min<std::size_t>(in.size(), UINT32_MAX));
  const auto out_size = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), UINT32_MAX));
  // ISA-L's next_in field is a non-const pointer, so the read-only input needs the cast.
  state.next_in = const_cast<std::uint8_t*>(in.data());
  state.avail_in = in_size;
  state.next_out = out.data();
  state.avail_out = out_size;
  int status = isal_inflate(&state);
  // Counts come from how far each counter fell; for example, 100 bytes offered with 40 left gives
  // consumed 60.
  Step step{in_size - state.avail_in, out_size - state.avail_out};
  // The state must not keep pointing into the caller's span after return, because the next call
  // brings its own input.
  state.next_in = nullptr;
  state.avail_in = 0;
  // On failure the step counts are dropped, and inflate_fault_text turns the raw code into text.
  if (status != ISAL_DECOMP_OK) return fail(status);
  return step;
}

bool RawInflate::ended() const { return state_->state.block_state == ISAL_BLOCK_FINISH; }

std::uint32_t RawInflate::crc() const { return state_->state.crc; }

std::string inflate_fault_text(int status) {
  switch (status) {
    case ISAL_INVALID_BLOCK: return "invalid block";
    case ISAL_INVALID_SYMBOL: return "invalid symbol";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    default: return "error " + std::to_string(status);
  }
}

namespace {
// This is the decoding buffer's size, and so the largest piece any sink receives.
constexpr std::size_t push_output_size = 32 * 1024;
}

PushInflater::PushInflater() : output_(push_output_size) {}
PushInflater::~PushInflater() = default;

void PushInflater::begin(std::uint16_t method, std::uint64_t expected_size,
                         std::uint32_t expected_crc) {
  // Any method other than 8 is handled as stored, passing bytes through unchanged.
  deflated_ = method == 8;
  if (deflated_) inflate_.reset();
  expected_size_ = expected_size;
  expected_crc_ = expected_crc;
  produced_ = 0;
  stored_crc_ = 0;
}

Result<void, PushInflater::Fault> PushInflater::deliver(std::span<const std::uint8_t> piece,
                                                        const Sink& sink) {
  // Comparing with the remaining room avoids an overflowing sum and keeps produced_ at or below
  // expected_size_; for example, expected 10, produced 8 and a 3-byte piece fail before the sink
  // sees anything.
  if (piece.size() > expected_size_ - produced_) return fail(Fault::size);
  produced_ += piece.size();
  // Only stored data is summed here; deflated output is summed inside ISA-L.
  if (!deflated_) stored_crc_ = crc32_update(stored_crc_, piece);
  if (!sink(piece)) return fail(Fault::sink);
  return {};
}

Result<void, PushInflater::Fault> PushInflater::feed(std::span<const std::uint8_t> in,
                                                     const Sink& sink) {
  if (!deflated_) {
    while (!in.empty()) {
      // Stored input is not copied, only split into pieces no longer than the output buffer.
      auto piece = in.first(std::min(in.size(), output_.size()));
      if (auto given = deliver(piece, sink); !given) return given;
      in = in.subspan(piece.size());
    }
    return {};
  }
  // Bytes after the end of the stream but within the entry's compressed size are ignored, as
  // the pull reader ignores them.
  while (!inflate_.ended()) {
    // output_ is reused on every step, so the sink must be done with a piece before the next step
    // overwrites it.
    auto step = inflate_.step(in, output_);
    if (!step) return fail(Fault::damaged);
    in = in.subspan(step->consumed);
    if (step->produced > 0) {
      if (auto given = deliver(std::span(output_).first(step->produced), sink); !given) return given;
    }
    // Nothing moved: the stream waits for more input. A full output buffer may hide more.
    if (step->consumed == 0 && step->produced == 0) break;
    // If the input is used up and the output buffer came back full, ISA-L may still hold output,
    // so the loop runs again with empty input.
    if (in.empty() && step->produced < output_.size()) break;
  }
  return {};
}

Result<void, PushInflater::Fault> PushInflater::finish(const Sink& sink) {
  if (deflated_) {
    // Feeding empty input drains output that ISA-L still holds.
    if (auto drained = feed({}, sink); !drained) return drained;
    if (!inflate_.ended()) return fail(Fault::damaged);
  }
  // Output that is too long already failed in deliver; this check catches output that is too
  // short.
  if (produced_ != expected_size_) return fail(Fault::size);
  if ((deflated_ ? inflate_.crc() : stored_crc_) != expected_crc_) return fail(Fault::checksum);
  return {};
}

}  // namespace pellaro::zip
