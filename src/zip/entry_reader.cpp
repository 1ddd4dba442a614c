/*
 * Reads one entry's data at a time from a ByteSource: open() checks the entry and finds its data
 * from the local header, then each read() takes stored bytes straight into the caller's buffer or
 * inflates compressed bytes read ahead into a shared buffer. Sizes are counted as data comes out,
 * and the end of data triggers the size and CRC-32 check in finish(). When inflating fails,
 * describe_damage rereads the data with zlib only to word the fault. A failure or the end sets
 * done_, after which read() answers 0 until the next open().
 */
#include "zip/entry_reader.h"

#include <algorithm>
#include <cstdint>
#include <zlib.h>

#include "zip/crc32.h"
#include "zip/inflate.h"

namespace pellaro::zip {
namespace {

constexpr std::size_t input_buffer_size = 512 * 1024;

Failure<std::string> failure(std::string description) { return fail(std::move(description)); }

}  // namespace

Result<std::uint64_t, std::string> locate_entry_data(ByteSource& source,
                                                     const CentralDirectoryEntry& entry) {
  std::uint8_t fixed[local_header_size];
  auto read = source.read_into(entry.local_header_offset, fixed);
  if (!read) return failure("the local header cannot be read: " + read.error().description);
  auto header = read_local_header(fixed);
  if (!header) return failure("the local header's signature is wrong");
  std::uint64_t data_start = entry.local_header_offset + header->data_start();
  // Checked against the archive's size so a damaged header cannot send reads past its end.
  if (data_start > source.size()) return failure("the local header is cut short");
  return data_start;
}

EntryReader::EntryReader(ByteSource& source)
    : source_(source), inflater_(std::make_unique<RawInflate>()) {}

EntryReader::~EntryReader() = default;

Result<void, std::string> EntryReader::open(const CentralDirectoryEntry& entry) {
  // Set first so a failed open leaves read() answering 0 instead of the previous entry's data.
  done_ = true;
  if (is_encrypted(entry)) return failure("the entry is encrypted");
  if (entry.method != method_stored && entry.method != method_deflated)
    return failure("compression method " + std::to_string(entry.method) + " is not supported");
  auto data_start = locate_entry_data(source_, entry);
  if (!data_start) return fail(std::move(data_start).error());

  if (entry.method == method_deflated) {
    // Only deflated entries reset the inflater; stored ones never use it, and input_ is allocated
    // once, on the first deflated entry.
    inflater_->reset();
    pending_ = {};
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
  // An empty `out` also answers 0, without reading.
  if (done_ || out.empty()) return std::size_t{0};
  auto got = method_ == method_stored ? read_stored(out) : read_deflated(out);
  if (!got) {
    done_ = true;
    return got;
  }
  // The first call that yields nothing ends the entry, so finish's checks run once.
  if (*got == 0) return finish();
  produced_ += *got;
  // Caught as soon as the count passes the recorded size, not only at the end.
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
  // pending_ views the freshly read part of input_; an entry's last refill may fill less than the
  // buffer.
  pending_ = std::span(input_).first(length);
  return {};
}

Result<std::size_t, std::string> EntryReader::read_deflated(std::span<std::uint8_t> out) {
  std::size_t produced = 0;
  while (produced < out.size() && !stream_ended_) {
    // Refilled only once the inflater has taken every pending byte.
    if (pending_.empty() && input_remaining_ > 0) {
      auto refilled = refill_input();
      if (!refilled) return fail(std::move(refilled).error());
    }
    auto step = inflater_->step(pending_, out.subspan(produced));
    if (!step) return failure("the deflate data is damaged: " + describe_damage(step.error()));
    pending_ = pending_.subspan(step->consumed);
    produced += step->produced;
    // Once the stream ends the loop stops even with room left in `out`; the next read then yields
    // 0 and finish runs.
    if (inflater_->ended()) {
      stream_ended_ = true;
    } else if (step->consumed == 0 && step->produced == 0) {
      // Bits the inflater keeps from earlier input are decoded before it stops for lack of
      // input, so a call that changes nothing means the stream wants bytes there are none of.
      if (pending_.empty() && input_remaining_ == 0) return failure("the deflate data ends early");
      return failure("the deflate data is damaged: " + describe_damage(0));
    }
  }
  return produced;
}

// ISA-L tells a fault only by a code, zlib in words; the reader has always given zlib's words.
// So zlib reads the entry's data again from its start, discarding the output, up to the fault.
std::string EntryReader::describe_damage(int status) {
  z_stream stream{};
  // Negative window bits: raw deflate, without a zlib header or checksum.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return inflate_fault_text(status);
  std::vector<std::uint8_t> output(64 * 1024);
  std::string description = inflate_fault_text(status);
  std::uint64_t offset = data_start_, remaining = data_size_;
  int result = Z_OK;
  while (result == Z_OK) {
    if (stream.avail_in == 0) {
      if (remaining == 0) break;
      std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), remaining));
      // input_ is reused as zlib's input: the failure ends the entry, so pending_ is not read
      // again before the next open(). A failed read stops with the text so far.
      if (!source_.read_into(offset, std::span(input_).first(length))) break;
      offset += length;
      remaining -= length;
      stream.next_in = input_.data();
      stream.avail_in = static_cast<uInt>(length);
    }
    // Output is rewound every round and thrown away; only the error matters.
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    result = inflate(&stream, Z_NO_FLUSH);
    // Z_BUF_ERROR with input still there means no progress; with none it only asks for more, so
    // the loop feeds the next piece.
    if (result == Z_BUF_ERROR && stream.avail_in > 0) break;  // no progress possible
    if (result == Z_BUF_ERROR) result = Z_OK;
  }
  // zlib's message replaces the default only for a real error; reaching the stream's end or
  // running out of input keeps the default text.
  if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
    description = stream.msg ? stream.msg : "error " + std::to_string(result);
  inflateEnd(&stream);
  return description;
}

Result<std::size_t, std::string> EntryReader::finish() {
  done_ = true;
  // Size first: a short entry is reported as short even when its CRC-32 would also differ.
  if (produced_ != expected_size_) return failure("the entry's data is shorter than its recorded size");
  // The inflater keeps deflated data's CRC-32, read_stored keeps stored data's.
  std::uint32_t crc = method_ == method_deflated ? inflater_->crc() : crc_;
  if (crc != expected_crc_) return failure(std::string(invalid_checksum));
  return std::size_t{0};
}

}  // namespace pellaro::zip
