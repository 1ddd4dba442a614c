/*
 * Finds the central directory from the archive's last bytes: the end record is searched in the
 * tail, its ZIP64 locator and end record replace the sizes when it asks for them, and the
 * directory bytes are then sliced from the tail or read from the source. Each later piece is taken
 * from the tail whenever it lies wholly there, so the source is asked for little beyond the tail.
 * The two public readers differ only in how the tail is obtained and whether a locator before it
 * may be read.
 */
#include "zip/directory.h"

#include <algorithm>

namespace pellaro::zip {
namespace {

Failure<DirectoryError> unreadable(std::string description) {
  return fail(DirectoryError{DirectoryFault::unreadable, std::move(description), {}});
}

// Keeps the source's description and answer so callers can report the source's own failure.
Failure<DirectoryError> source_failed(SourceError error) {
  return fail(DirectoryError{DirectoryFault::source, std::move(error.description),
                             std::move(error.answer)});
}

// The archive's last bytes, where the end record must stand.
struct Tail {
  std::vector<std::uint8_t> bytes;
  std::uint64_t start = 0;  // archive offset of bytes[0]

  // [offset, offset + length) when it lies wholly inside the tail.
  std::optional<Bytes> slice(std::uint64_t offset, std::uint64_t length) const {
    // Subtracting instead of adding keeps huge offsets from overflowing. For example, a 200-byte
    // tail starting at 1000 gives bytes 150 to 200 for (1150, 50) and none for (1150, 51) or (990,
    // 5).
    if (offset < start || offset - start > bytes.size()) return std::nullopt;
    std::uint64_t at = offset - start;
    if (length > bytes.size() - at) return std::nullopt;
    return Bytes(bytes).subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(length));
  }
};

// What to do with a ZIP64 locator that a long archive comment pushed out of the tail: a reader
// of the whole archive reads it where it lies; a ranged reader keeps to its few requests.
enum class LocatorBeforeTail { read, refuse };

// The ZIP64 end record's offset, from the locator that stands right before the end record at
// `end_record_at` in the tail.
Result<std::uint64_t, DirectoryError> read_locator(ByteSource& source, const Tail& tail,
                                                   std::size_t end_record_at,
                                                   LocatorBeforeTail before_tail) {
  const auto missing = [] { return unreadable("the ZIP64 end record locator is missing or damaged"); };
  std::optional<std::uint64_t> record_offset;
  const std::uint64_t end_record = tail.start + end_record_at;
  // The locator is the zip64_locator_size bytes ending where the end record starts. In refuse mode
  // the tail is parsed even when the locator cannot fit there, so no request is added.
  if (end_record_at >= zip64_locator_size || before_tail == LocatorBeforeTail::refuse) {
    record_offset = read_zip64_locator(tail.bytes, end_record_at);
  } else if (end_record >= zip64_locator_size) {
    // For example, a tail starting at 5000 with the end record at index 10 and a 20-byte locator
    // reads bytes 4990 to 5010.
    auto bytes = source.read_range(end_record - zip64_locator_size, zip64_locator_size);
    if (!bytes) return source_failed(std::move(bytes).error());
    record_offset = read_zip64_locator(*bytes, zip64_locator_size);
  }
  if (!record_offset) return missing();
  return *record_offset;
}

// Directory size and offset from the ZIP64 end record the locator points at.
Result<Zip64EndRecord, DirectoryError> read_zip64_records(ByteSource& source, const Tail& tail,
                                                          std::size_t end_record_at,
                                                          LocatorBeforeTail before_tail) {
  auto record_offset = read_locator(source, tail, end_record_at, before_tail);
  if (!record_offset) return fail(std::move(record_offset).error());
  std::optional<Zip64EndRecord> record;
  // Taken from the tail when it starts there; read_zip64_end_record gets everything from that
  // point to the tail's end.
  if (*record_offset >= tail.start) {
    std::uint64_t at = *record_offset - tail.start;
    if (at > tail.bytes.size()) return unreadable("the ZIP64 end record lies beyond the archive");
    record = read_zip64_end_record(Bytes(tail.bytes).subspan(static_cast<std::size_t>(at)));
  } else {
    auto bytes = source.read_range(*record_offset, zip64_end_record_size);
    if (!bytes) return source_failed(std::move(bytes).error());
    record = read_zip64_end_record(*bytes);
  }
  if (!record) return unreadable("the ZIP64 end record is missing or damaged");
  return *record;
}

// Reads the directory that the end record in the tail leads to.
Result<Directory, DirectoryError> read_directory_after(ByteSource& source, const Tail& tail,
                                                       LocatorBeforeTail before_tail) {
  std::uint64_t total = tail.start + tail.bytes.size();
  // The last position where a whole end record still fits; a tail shorter than one record searches
  // from 0.
  std::size_t search_from = tail.bytes.size() >= end_record_size
                                ? tail.bytes.size() - end_record_size : 0;
  auto end_at = find_end_of_central_directory(tail.bytes, search_from, 0);
  if (!end_at)
    return fail(DirectoryError{DirectoryFault::not_a_zip,
                               "no end of central directory record was found", {}});
  auto end = read_end_record(tail.bytes, *end_at);
  if (!end) return unreadable("the end of central directory record is cut short");

  Directory directory;
  std::uint64_t size = end->directory_size;
  std::uint64_t offset = end->directory_offset;
  directory.declared_entries = end->entry_count;
  // The ZIP64 record's size, offset and count replace the end record's.
  if (end->needs_zip64()) {
    auto zip64 = read_zip64_records(source, tail, *end_at, before_tail);
    if (!zip64) return fail(std::move(zip64).error());
    size = zip64->directory_size;
    offset = zip64->directory_offset;
    directory.declared_entries = zip64->entry_count;
    directory.zip64 = true;
  }

  std::vector<std::uint8_t> fetched;
  Bytes bytes;
  // A directory starting inside the tail must also end inside it; one starting earlier is fetched,
  // and `fetched` keeps those bytes alive under the `bytes` view.
  if (offset >= tail.start) {
    auto inside = tail.slice(offset, size);
    if (!inside) return unreadable("the central directory lies outside the archive");
    bytes = *inside;
  } else {
    // Here offset lies below tail.start, so total - offset cannot underflow; with total 10000 and
    // offset 9000, up to 1000 bytes are allowed.
    if (size > total - offset) return unreadable("the central directory lies outside the archive");
    auto read = source.read_range(offset, size);
    if (!read) return source_failed(std::move(read).error());
    fetched = std::move(*read);
    bytes = fetched;
  }

  auto entries = parse_central_directory(bytes, offset);
  if (!entries) return unreadable("a central directory record is cut short");
  directory.entries = std::move(*entries);
  return directory;
}

}  // namespace

Result<Directory, DirectoryError> read_directory(ByteSource& source) {
  std::uint64_t total = source.size();
  // An archive shorter than tail_size is read whole, its tail starting at 0.
  std::uint64_t tail_length = std::min<std::uint64_t>(total, tail_size);
  auto bytes = source.read_range(total - tail_length, tail_length);
  if (!bytes) return source_failed(std::move(bytes).error());
  return read_directory_after(source, Tail{std::move(*bytes), total - tail_length}, LocatorBeforeTail::read);
}

Result<Directory, DirectoryError> read_directory_from_tail(ByteSource& source,
                                                           std::vector<std::uint8_t> tail_bytes,
                                                           std::uint64_t tail_start) {
  // Locators outside the given tail are refused rather than read.
  return read_directory_after(source, Tail{std::move(tail_bytes), tail_start}, LocatorBeforeTail::refuse);
}

std::optional<std::string> check_entry_count(const Directory& directory) {
  std::uint64_t found = directory.entries.size();
  // Without ZIP64 the count is compared modulo 65536: 70000 records match a declared 4464, since
  // 70000 - 65536 = 4464.
  bool matches = directory.zip64 ? found == directory.declared_entries
                                 : (found & 0xFFFF) == directory.declared_entries;
  if (matches) return std::nullopt;
  return "the central directory holds " + std::to_string(found) +
         " records where its end record declares " + std::to_string(directory.declared_entries);
}

}  // namespace pellaro::zip
