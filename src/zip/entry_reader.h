#pragma once
// Streams the data of one archive entry at a time: stored bytes as they are, deflated bytes
// through the shared raw inflate of inflate.h (which also keeps the CRC-32 of what it writes), with the CRC-32
// and the size checked when the entry ends. One reader serves all entries of an extraction,
// reusing its input buffer and inflate state.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "zip/records.h"
#include "zip/source.h"

namespace pellaro::zip {

class RawInflate;

// The description of a CRC-32 mismatch at the end of an entry.
inline constexpr std::string_view invalid_checksum = "Invalid checksum";

// Archive offset of the entry's data, read from its local header; fails when the header is
// missing, damaged or lies outside the archive.
Result<std::uint64_t, std::string> locate_entry_data(ByteSource& source,
                                                     const CentralDirectoryEntry& entry);

class EntryReader {
 public:
  explicit EntryReader(ByteSource& source);
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  // Makes `entry` the one that read() gives. Fails, with a description, for an encrypted entry,
  // a compression method other than stored or deflated, and a local header that cannot be read.
  Result<void, std::string> open(const CentralDirectoryEntry& entry);

  // Up to out.size() bytes of the entry's data, filling `out` unless the entry ends first.
  // Answers 0 once the data is over and its size and CRC-32 match the directory (otherwise a
  // failure, invalid_checksum for a CRC-32 mismatch). Data longer than the directory's size, a
  // damaged or cut deflate stream and a failing source are failures as they happen.
  Result<std::size_t, std::string> read(std::span<std::uint8_t> out);

 private:
  Result<std::size_t, std::string> read_stored(std::span<std::uint8_t> out);
  Result<std::size_t, std::string> read_deflated(std::span<std::uint8_t> out);
  Result<void, std::string> refill_input();
  std::string describe_damage(int status);
  Result<std::size_t, std::string> finish();

  ByteSource& source_;
  std::unique_ptr<RawInflate> inflater_;
  std::vector<std::uint8_t> input_;  // compressed bytes read ahead, one allocation per reader
  std::span<const std::uint8_t> pending_;  // the part of input_ not decoded yet

  std::uint16_t method_ = method_stored;
  std::uint64_t data_start_ = 0;       // archive offset of the entry's data
  std::uint64_t data_size_ = 0;        // its compressed length
  std::uint64_t next_input_ = 0;       // archive offset of the next compressed byte to read
  std::uint64_t input_remaining_ = 0;  // compressed bytes not read from the source yet
  std::uint64_t expected_size_ = 0;
  std::uint32_t expected_crc_ = 0;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;              // of stored data; the inflater keeps that of deflated data
  bool stream_ended_ = false;
  bool done_ = true;
};

}  // namespace pellaro::zip
