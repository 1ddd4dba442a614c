#include "zip/entry_reader.h"

#include <algorithm>
#include <cstdint>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include "zip/crc32.h"

namespace pellaro::zip {
namespace {

constexpr std::size_t input_buffer_size = 512 * 1024;

Failure<std::string> failure(std::string description) { return fail(std::move(description)); }

// ISA-L's own name for a fault, for the rare stream that zlib reads without complaint.
std::string isal_fault_text(int status) {
  switch (status) {
    case ISAL_INVALID_BLOCK: return "invalid block";
    case ISAL_INVALID_SYMBOL: return "invalid symbol";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    default: return "error " + std::to_string(status);
  }
}

}  // namespace

// ISA-L's inflate state is large (its history and decoding tables); one per reader.
struct EntryReader::Inflater {
  inflate_state state{};
};

Result<std::uint64_t, std::string> locate_entry_data(ByteSource& source,
                                                     const CentralDirectoryEntry& entry) {
  std::uint8_t fixed[local_header_size];
  auto read = source.read_into(entry.local_header_offset, fixed);
  if (!read) return failure("the local header cannot be read: " + read.error().description);
  auto header = read_local_header(fixed);
  if (!header) return failure("the local header's signature is wrong");
  std::uint64_t data_start = entry.local_header_offset + header->data_start();
  if (data_start > source.size()) return failure("the local header is cut short");
  return data_start;
}

EntryReader::EntryReader(ByteSource& source)
    : source_(source), inflater_(std::make_unique<Inflater>()) {}

EntryReader::~EntryReader() = default;

Result<void, std::string> EntryReader::open(const CentralDirectoryEntry& entry) {
  done_ = true;
  if (is_encrypted(entry)) return failure("the entry is encrypted");
  if (entry.method != method_stored && entry.method != method_deflated)
    return failure("compression method " + std::to_string(entry.method) + " is not supported");
  auto data_start = locate_entry_data(source_, entry);
  if (!data_start) return fail(std::move(data_start).error());

  if (entry.method == method_deflated) {
    inflate_state& state = inflater_->state;
    isal_inflate_init(&state);
    // Raw deflate, as ZIP stores it, with the CRC-32 of the output kept as it is written.
    state.crc_flag = ISAL_GZIP_NO_HDR;
    state.avail_in = 0;
    if (input_.empty()) input_.resize(input_buffer_size);
  }
  method_ = entry.method;
  data_start_ = *data_start;
  data_size_ = entry.compressed_size;
  next_input_ = *data_start;
  input_remaining_ = entry.compressed_size;
  expected_size_ = entry.uncompressed_size;
  expected_crc_ = entry.crc32;
  produced_ = 0;
  crc_ = 0;
  stream_ended_ = false;
  done_ = false;
  return {};
}

Result<std::size_t, std::string> EntryReader::read(std::span<std::uint8_t> out) {
  if (done_ || out.empty()) return std::size_t{0};
  auto got = method_ == method_stored ? read_stored(out) : read_deflated(out);
  if (!got) {
    done_ = true;
    return got;
  }
  if (*got == 0) return finish();
  produced_ += *got;
  if (produced_ > expected_size_) {
    done_ = true;
    return failure("the entry's data is longer than its recorded size");
  }
  return got;
}

Result<std::size_t, std::string> EntryReader::read_stored(std::span<std::uint8_t> out) {
  std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), input_remaining_));
  if (length == 0) return std::size_t{0};
  auto read = source_.read_into(next_input_, out.first(length));
  if (!read) return failure(std::move(read).error().description);
  next_input_ += length;
  input_remaining_ -= length;
  crc_ = crc32_update(crc_, out.first(length));
  return length;
}

Result<void, std::string> EntryReader::refill_input() {
  std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), input_remaining_));
  auto read = source_.read_into(next_input_, std::span(input_).first(length));
  if (!read) return failure(std::move(read).error().description);
  next_input_ += length;
  input_remaining_ -= length;
  inflater_->state.next_in = input_.data();
  inflater_->state.avail_in = static_cast<std::uint32_t>(length);
  return {};
}

Result<std::size_t, std::string> EntryReader::read_deflated(std::span<std::uint8_t> out) {
  inflate_state& state = inflater_->state;
  std::size_t limit = std::min<std::size_t>(out.size(), UINT32_MAX);
  state.next_out = out.data();
  state.avail_out = static_cast<std::uint32_t>(limit);
  while (state.avail_out > 0 && !stream_ended_) {
    if (state.avail_in == 0 && input_remaining_ > 0) {
      auto refilled = refill_input();
      if (!refilled) return fail(std::move(refilled).error());
    }
    const std::uint32_t in_before = state.avail_in, out_before = state.avail_out;
    int status = isal_inflate(&state);
    if (status != ISAL_DECOMP_OK) return failure("the deflate data is damaged: " + describe_damage(status));
    if (state.block_state == ISAL_BLOCK_FINISH) {
      stream_ended_ = true;
    } else if (state.avail_out > 0 && state.avail_in == in_before && state.avail_out == out_before) {
      // Bits the inflater keeps from earlier input are decoded before it stops for lack of
      // input, so a call that changes nothing means the stream wants bytes there are none of.
      if (state.avail_in == 0 && input_remaining_ == 0) return failure("the deflate data ends early");
      return failure("the deflate data is damaged: " + describe_damage(status));
    }
  }
  return limit - state.avail_out;
}

// ISA-L tells a fault only by a code, zlib in words; the reader has always given zlib's words.
// So zlib reads the entry's data again from its start, discarding the output, up to the fault.
std::string EntryReader::describe_damage(int status) {
  z_stream stream{};
  // Negative window bits: raw deflate, without a zlib header or checksum.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return isal_fault_text(status);
  std::vector<std::uint8_t> output(64 * 1024);
  std::string description = isal_fault_text(status);
  std::uint64_t offset = data_start_, remaining = data_size_;
  int result = Z_OK;
  while (result == Z_OK) {
    if (stream.avail_in == 0) {
      if (remaining == 0) break;
      std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), remaining));
      if (!source_.read_into(offset, std::span(input_).first(length))) break;
      offset += length;
      remaining -= length;
      stream.next_in = input_.data();
      stream.avail_in = static_cast<uInt>(length);
    }
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    result = inflate(&stream, Z_NO_FLUSH);
    if (result == Z_BUF_ERROR && stream.avail_in > 0) break;  // no progress possible
    if (result == Z_BUF_ERROR) result = Z_OK;
  }
  if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
    description = stream.msg ? stream.msg : "error " + std::to_string(result);
  inflateEnd(&stream);
  return description;
}

Result<std::size_t, std::string> EntryReader::finish() {
  done_ = true;
  if (produced_ != expected_size_) return failure("the entry's data is shorter than its recorded size");
  std::uint32_t crc = method_ == method_deflated ? inflater_->state.crc : crc_;
  if (crc != expected_crc_) return failure(std::string(invalid_checksum));
  return std::size_t{0};
}

}  // namespace pellaro::zip
