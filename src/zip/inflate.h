#pragma once
// Raw deflate decoding (no zlib header, as ZIP stores it) with ISA-L, in two shapes over one
// decoding layer: RawInflate, which a pull reader drives with the input it reads itself, and
// PushInflater, which is fed blocks as a transfer delivers them and checks the entry's size and
// CRC-32 at its end. Both keep the CRC-32 of what they produce.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace pellaro::zip {

class RawInflate {
 public:
  RawInflate();
  ~RawInflate();
  RawInflate(const RawInflate&) = delete;
  RawInflate& operator=(const RawInflate&) = delete;

  // Starts a new stream.
  void reset();

  struct Step {
    std::size_t consumed = 0;  // input bytes taken
    std::size_t produced = 0;  // output bytes written
  };
  // Decodes from `in` into `out` until one of them runs out or the stream ends. A damaged
  // stream fails with ISA-L's status code. A step that takes and gives nothing while `out` has
  // room means the stream wants more input than `in` held.
  Result<Step, int> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

  // The final block has been decoded.
  bool ended() const;
  // CRC-32 of everything produced since reset().
  std::uint32_t crc() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ISA-L's name for a fault code of RawInflate::step.
std::string inflate_fault_text(int status);

// Decodes one entry's data pushed in blocks of any size and hands the output to a sink in
// pieces of at most 32 KiB. Stored data passes through unchanged. Output beyond the expected
// size fails as soon as it appears; at the end the deflate stream must be complete and the size
// and CRC-32 must match. One inflater serves many entries in turn.
class PushInflater {
 public:
  // Takes a piece of output; false when it could not use it (the sink keeps its own reason).
  using Sink = std::function<bool(std::span<const std::uint8_t>)>;

  enum class Fault {
    damaged,      // the deflate data is damaged or longer than the stream
    size,         // the output is longer or shorter than expected
    checksum,     // the CRC-32 differs
    sink,         // the sink refused a piece
  };

  PushInflater();
  ~PushInflater();

  // Starts an entry; `method` is 0 (stored) or 8 (deflated).
  void begin(std::uint16_t method, std::uint64_t expected_size, std::uint32_t expected_crc);
  Result<void, Fault> feed(std::span<const std::uint8_t> in, const Sink& sink);
  // All compressed bytes have been fed.
  Result<void, Fault> finish(const Sink& sink);

  std::uint64_t produced() const { return produced_; }

 private:
  Result<void, Fault> deliver(std::span<const std::uint8_t> piece, const Sink& sink);

  RawInflate inflate_;
  std::vector<std::uint8_t> output_;
  bool deflated_ = false;
  std::uint64_t expected_size_ = 0;
  std::uint32_t expected_crc_ = 0;
  std::uint64_t produced_ = 0;
  std::uint32_t stored_crc_ = 0;
};

}  // namespace pellaro::zip
