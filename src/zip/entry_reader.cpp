#include "zip/entry_reader.h"

#include <algorithm>
#include <climits>
#include <zlib.h>

#include "zip/crc32.h"

namespace pellaro::zip {
namespace {

constexpr std::size_t input_buffer_size = 512 * 1024;

Failure<std::string> failure(std::string description) { return fail(std::move(description)); }

}  // namespace

struct EntryReader::Inflater {
  z_stream stream{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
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
    z_stream& stream = inflater_->stream;
    if (!inflater_->ready) {
      // Negative window bits: raw deflate, as ZIP stores it, without a zlib header or checksum.
      if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return failure("zlib could not start");
      inflater_->ready = true;
    } else if (inflateReset(&stream) != Z_OK) {
      return failure("zlib could not restart");
    }
    stream.avail_in = 0;
    if (input_.empty()) input_.resize(input_buffer_size);
  }
  method_ = entry.method;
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
  crc_ = crc32_update(crc_, out.first(*got));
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
  return length;
}

Result<void, std::string> EntryReader::refill_input() {
  std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), input_remaining_));
  auto read = source_.read_into(next_input_, std::span(input_).first(length));
  if (!read) return failure(std::move(read).error().description);
  next_input_ += length;
  input_remaining_ -= length;
  inflater_->stream.next_in = input_.data();
  inflater_->stream.avail_in = static_cast<uInt>(length);
  return {};
}

Result<std::size_t, std::string> EntryReader::read_deflated(std::span<std::uint8_t> out) {
  z_stream& stream = inflater_->stream;
  std::size_t limit = std::min<std::size_t>(out.size(), UINT_MAX);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(limit);
  while (stream.avail_out > 0 && !stream_ended_) {
    if (stream.avail_in == 0) {
      if (input_remaining_ == 0) return failure("the deflate data ends early");
      auto refilled = refill_input();
      if (!refilled) return fail(std::move(refilled).error());
    }
    int status = inflate(&stream, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      stream_ended_ = true;
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      std::string detail = stream.msg ? stream.msg : "error " + std::to_string(status);
      return failure("the deflate data is damaged: " + detail);
    }
  }
  return limit - stream.avail_out;
}

Result<std::size_t, std::string> EntryReader::finish() {
  done_ = true;
  if (produced_ != expected_size_) return failure("the entry's data is shorter than its recorded size");
  if (crc_ != expected_crc_) return failure(std::string(invalid_checksum));
  return std::size_t{0};
}

}  // namespace pellaro::zip
