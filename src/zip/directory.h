#pragma once
// Finding and reading an archive's central directory through a ByteSource, with the pure
// record parsers of records.h. The reads are the same whatever the source: the last
// tail_size bytes (or the whole archive when it is shorter), then the ZIP64 locator only when
// it lies before that tail (read_directory alone), then the ZIP64 end record only when it lies
// before that tail, then the directory only when it lies before that tail.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "zip/records.h"
#include "zip/source.h"

namespace pellaro::zip {

enum class DirectoryFault {
  source,      // the source failed to give bytes (its SourceError is kept)
  not_a_zip,   // no end record in the tail
  unreadable,  // a record, locator or directory cut short, outside the archive, or malformed
};

struct DirectoryError {
  DirectoryFault fault;
  std::string description;          // the reader's wording, for the callers' message prefixes
  std::optional<AppError> answer;   // for `source`: the source's own answer, when it has one
};

struct Directory {
  std::vector<CentralDirectoryEntry> entries;  // in directory order, data_end filled in
  std::uint64_t declared_entries = 0;  // the end record's count (the ZIP64 one when used)
  bool zip64 = false;
};

// Locates and parses the central directory. Like parse_central_directory this is lenient: the
// records before a damaged signature are kept, and the declared count is not compared; see
// check_entry_count for the strict reading that extraction wants. A ZIP64 locator that a long
// archive comment pushes before the tail is read where it lies.
Result<Directory, DirectoryError> read_directory(ByteSource& source);

// The same with the archive's last bytes already at hand: `tail` holds the archive's bytes from
// `tail_start` to its end (a ranged reader learns the archive's size and gets these bytes with
// its first request). `source` is then asked only for a ZIP64 end record or a directory that
// lies before the tail; a ZIP64 locator that does not lie wholly in the tail makes the
// directory unreadable.
Result<Directory, DirectoryError> read_directory_from_tail(ByteSource& source,
                                                           std::vector<std::uint8_t> tail,
                                                           std::uint64_t tail_start);

// The directory holds as many records as its end record declares (a count kept only to 16 bits
// by writers without ZIP64 is compared modulo 65536). None when it does, else the description.
std::optional<std::string> check_entry_count(const Directory& directory);

}  // namespace pellaro::zip
