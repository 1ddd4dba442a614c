#pragma once
// The ZIP format's fixed records, read from bytes already in memory. Nothing here does I/O, so a
// local file and a remote archive read through HTTP ranges share the same rules: find the end
// record in an archive's last bytes, follow it to the ZIP64 records, parse the central directory.
//
// All numbers are little-endian. Offsets are from the start of each record.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pellaro::zip {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint32_t end_record_signature = 0x06054b50;
inline constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
inline constexpr std::uint32_t zip64_end_record_signature = 0x06064b50;
inline constexpr std::uint32_t central_record_signature = 0x02014b50;
inline constexpr std::uint32_t local_header_signature = 0x04034b50;

inline constexpr std::size_t end_record_size = 22;         // without its comment
inline constexpr std::size_t zip64_locator_size = 20;      // stands right before the end record
inline constexpr std::size_t zip64_end_record_size = 56;   // the part that is read
inline constexpr std::size_t central_record_size = 46;     // fixed part, before the name
inline constexpr std::size_t local_header_size = 30;       // fixed part, before the name
// The end record plus the longest comment: the end record lies within this many last bytes.
inline constexpr std::size_t tail_size = 65535 + end_record_size;

inline constexpr std::uint32_t zip64_marker = 0xFFFFFFFF;
inline constexpr std::uint16_t zip64_count_marker = 0xFFFF;

inline constexpr std::uint16_t method_stored = 0;
inline constexpr std::uint16_t method_deflated = 8;

inline constexpr std::uint8_t host_ms_dos = 0;
inline constexpr std::uint8_t host_unix = 3;

inline constexpr std::uint16_t flag_encrypted = 0x0001;
inline constexpr std::uint16_t flag_strong_encryption = 0x0040;
// The sizes and CRC-32 follow the data in a data descriptor.
inline constexpr std::uint16_t flag_data_descriptor = 0x0008;
// The smallest data descriptor: CRC-32 and two 4-byte sizes, without the optional signature.
inline constexpr std::size_t least_data_descriptor_size = 12;

// Little-endian reads that answer none when the bytes are not all there.
std::optional<std::uint16_t> read_u16(Bytes bytes, std::uint64_t at);
std::optional<std::uint32_t> read_u32(Bytes bytes, std::uint64_t at);
std::optional<std::uint64_t> read_u64(Bytes bytes, std::uint64_t at);

// The highest offset p with lowest <= p <= start at which the end-record signature
// (50 4B 05 06) stands wholly inside `bytes`; none when there is none.
std::optional<std::size_t> find_end_of_central_directory(Bytes bytes, std::size_t start,
                                                         std::size_t lowest);

// The end-of-central-directory record at `at`.
struct EndRecord {
  std::uint16_t entry_count = 0;        // entries in the whole directory
  std::uint32_t directory_size = 0;
  std::uint32_t directory_offset = 0;
  // Any of the three holds its all-ones marker: the real values are in the ZIP64 end record.
  bool needs_zip64() const;
};
// None when the record's fields up to the directory offset are not all inside `bytes`.
std::optional<EndRecord> read_end_record(Bytes bytes, std::size_t at);

// The offset of the ZIP64 end record, from the locator that stands right before the end record
// at `end_record_at`. None when there is no room for it, its signature is wrong or it is cut short.
std::optional<std::uint64_t> read_zip64_locator(Bytes bytes, std::size_t end_record_at);

struct Zip64EndRecord {
  std::uint64_t entry_count = 0;  // at 32
  std::uint64_t directory_size = 0;  // at 40
  std::uint64_t directory_offset = 0;  // at 48
};
// The ZIP64 end record at the start of `bytes`: at least 56 bytes and the right signature.
std::optional<Zip64EndRecord> read_zip64_end_record(Bytes bytes);

// One record of the central directory.
struct CentralDirectoryEntry {
  std::string name;           // the name bytes as UTF-8, ill-formed sequences as U+FFFD
  bool made_on_unix = false;  // host-system byte is 3
  std::uint32_t unix_mode = 0;  // high half of the external attributes
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  // Where this entry's bytes end in the archive: the next local header above this one, or the
  // directory's offset for the last. Its range is [local_header_offset, data_end).
  std::uint64_t data_end = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
  // Further fields that extraction needs.
  std::uint8_t host_system = 0;           // high byte of version-made-by
  std::uint16_t flags = 0;                // general-purpose bit flags
  std::uint32_t external_attributes = 0;  // all 32 bits
  std::uint16_t name_length = 0;          // of the record's name bytes, before decoding
};

// The records of a central directory whose first byte lies at archive offset
// `directory_offset`, in directory order. Parsing stops quietly at the first record whose
// signature is wrong and keeps what came before (fewer than 46 bytes give no records at all);
// a record whose fixed part, name, extra field or ZIP64 values are cut short is a failure.
// Sizes and offsets come from the ZIP64 extended information (id 1) where the 32-bit field
// holds its marker.
std::optional<std::vector<CentralDirectoryEntry>> parse_central_directory(
    Bytes bytes, std::uint64_t directory_offset);

// Whether the records overlap: two name one local header, or an entry's bytes run past its
// data_end, that is into the next local header above it or into the central directory (or its
// local header lies at or past the directory). An entry takes at least its local header's fixed
// part, the name (the local header normally repeats the directory's; its own lengths are known
// only once it is read), its compressed data and, when its flag announces one, the smallest data
// descriptor. Expects data_end filled in, as parse_central_directory leaves it.
bool records_overlap(std::span<const CentralDirectoryEntry> entries);

// The fixed part of a local header (the first 30 bytes of `bytes`).
struct LocalHeader {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t name_length = 0;
  std::uint16_t extra_length = 0;
  // Bytes from the header's start to the entry's data.
  std::uint64_t data_start() const { return local_header_size + name_length + extra_length; }
};
// None when the bytes are too few or the signature is wrong.
std::optional<LocalHeader> read_local_header(Bytes bytes);

// The entry's Unix permission and type bits: from a Unix host, the high half of the external
// attributes; from MS-DOS, a folder or file mode made from the attribute byte (without write
// bits when the read-only bit is set). None for other hosts or external attributes of 0.
std::optional<std::uint32_t> entry_mode(const CentralDirectoryEntry& entry);
// The mode holds every bit of the symbolic-link type 0o120000.
bool is_symlink(const CentralDirectoryEntry& entry);
// The name ends with "/" or "\".
bool is_folder(const CentralDirectoryEntry& entry);
// Either encryption flag is set.
bool is_encrypted(const CentralDirectoryEntry& entry);

}  // namespace pellaro::zip
