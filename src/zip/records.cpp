/*
 * Parses ZIP's fixed records out of byte spans, using bounds-checked little-endian reads that
 * answer none when bytes run short. The end record is found by a backward signature scan and then
 * read; the locator and the ZIP64 end record supply 64-bit values. parse_central_directory walks
 * records back to back and overlays ZIP64 values from each extra field. Afterwards it derives
 * every entry's data_end from the sorted, distinct local header offsets, which records_overlap
 * later checks. The remaining helpers classify an entry by its flags, name and external
 * attributes.
 */
#include "zip/records.h"

#include <algorithm>
#include <cstring>

#include "core/utf8.h"

namespace pellaro::zip {
namespace {

template <class T>
std::optional<T> read_little_endian(Bytes bytes, std::uint64_t at) {
  // Testing `at` first and then subtracting means at + sizeof(T) is never computed, so it cannot
  // wrap.
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) return std::nullopt;
  T value = 0;
  // Byte i lands at bit 8*i, so the bytes 34 12 read as 0x1234.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(bytes[at + i]) << (8 * i);
  return value;
}

// Every entry's local header offset, ascending, repeated ones included.
std::vector<std::uint64_t> sorted_local_header_offsets(std::span<const CentralDirectoryEntry> entries) {
  std::vector<std::uint64_t> starts;
  starts.reserve(entries.size());
  for (const auto& entry : entries) starts.push_back(entry.local_header_offset);
  std::sort(starts.begin(), starts.end());
  return starts;
}

// Fills in every entry's data_end from the sorted, distinct local header offsets.
void compute_data_ends(std::vector<CentralDirectoryEntry>& entries,
                       std::uint64_t directory_offset) {
  std::vector<std::uint64_t> starts = sorted_local_header_offsets(entries);
  // Entries that share an offset get the same data_end; for example, offsets 0, 100, 100, 250 with
  // the directory at 400 give data_end values 100, 250, 250 and 400.
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  for (auto& entry : entries) {
    // upper_bound yields the first start strictly above this entry's offset, which is the next
    // local header.
    auto next = std::upper_bound(starts.begin(), starts.end(), entry.local_header_offset);
    entry.data_end = next == starts.end() ? directory_offset : *next;
  }
}

// Replaces the marked 32-bit fields with the 8-byte values of the ZIP64 extended information.
// The bounds are those of the whole extra field, as other readers of this format check them.
bool apply_zip64_extra(Bytes extra, CentralDirectoryEntry& entry, bool size_marked,
                       bool compressed_marked, bool offset_marked) {
  // An extra field shorter than a block header carries no ZIP64 values, so marked fields keep
  // their 0xFFFFFFFF marker.
  if (extra.size() < 4) return true;
  std::size_t k = 0;
  while (k + 4 <= extra.size()) {
    // The loop condition guarantees that both header reads are in bounds.
    std::uint16_t id = *read_u16(extra, k);
    std::uint16_t block_size = *read_u16(extra, k + 2);
    if (id == 0x0001) {
      std::size_t l = k + 4;
      // The 8-byte values appear in the fixed order uncompressed size, compressed size and offset,
      // and only for marked fields, so unmarked fields take no space.
      auto take = [&](bool marked, std::uint64_t& field) {
        if (!marked) return true;
        if (l + 8 > extra.size()) return false;
        field = *read_u64(extra, l);
        l += 8;
        return true;
      };
      if (!take(size_marked, entry.uncompressed_size) ||
          !take(compressed_marked, entry.compressed_size) ||
          !take(offset_marked, entry.local_header_offset))
        return false;
    }
    // A block_size that runs past the end pushes k beyond the loop's bound and ends the walk.
    k += 4 + std::size_t{block_size};
  }
  return true;
}

}  // namespace

std::optional<std::uint16_t> read_u16(Bytes bytes, std::uint64_t at) {
  return read_little_endian<std::uint16_t>(bytes, at);
}
std::optional<std::uint32_t> read_u32(Bytes bytes, std::uint64_t at) {
  return read_little_endian<std::uint32_t>(bytes, at);
}
std::optional<std::uint64_t> read_u64(Bytes bytes, std::uint64_t at) {
  return read_little_endian<std::uint64_t>(bytes, at);
}

std::optional<std::size_t> find_end_of_central_directory(Bytes bytes, std::size_t start,
                                                         std::size_t lowest) {
  static constexpr std::uint8_t signature[4] = {0x50, 0x4B, 0x05, 0x06};
  // The p-- > lowest form visits start down to lowest inclusive without wrapping when lowest is 0;
  // for example, start 5 and lowest 3 visit 5, 4 and 3.
  for (std::size_t p = start + 1; p-- > lowest;) {
    if (p + 4 <= bytes.size() && std::memcmp(bytes.data() + p, signature, 4) == 0) return p;
  }
  return std::nullopt;
}

bool EndRecord::needs_zip64() const {
  return directory_size == zip64_marker || directory_offset == zip64_marker ||
         entry_count == zip64_count_marker;
}

std::optional<EndRecord> read_end_record(Bytes bytes, std::size_t at) {
  // The offset is widened before the field offsets (10, 12, 16) are added, and any short read
  // yields none.
  auto count = read_u16(bytes, std::uint64_t{at} + 10);
  auto size = read_u32(bytes, std::uint64_t{at} + 12);
  auto offset = read_u32(bytes, std::uint64_t{at} + 16);
  if (!count || !size || !offset) return std::nullopt;
  return EndRecord{*count, *size, *offset};
}

std::optional<std::uint64_t> read_zip64_locator(Bytes bytes, std::size_t end_record_at) {
  // The 20-byte locator must fit before the end record.
  if (end_record_at < zip64_locator_size) return std::nullopt;
  std::size_t locator = end_record_at - zip64_locator_size;
  // A failed read compares as unequal, so it also yields none.
  if (read_u32(bytes, locator) != zip64_locator_signature) return std::nullopt;
  return read_u64(bytes, locator + 8);
}

std::optional<Zip64EndRecord> read_zip64_end_record(Bytes bytes) {
  if (bytes.size() < zip64_end_record_size) return std::nullopt;
  if (read_u32(bytes, 0) != zip64_end_record_signature) return std::nullopt;
  // The size check covers bytes up to 56, so these reads cannot fail.
  return Zip64EndRecord{*read_u64(bytes, 32), *read_u64(bytes, 40), *read_u64(bytes, 48)};
}

std::optional<std::vector<CentralDirectoryEntry>> parse_central_directory(
    Bytes bytes, std::uint64_t directory_offset) {
  std::vector<CentralDirectoryEntry> entries;
  // Fewer bytes than one fixed record count as an empty directory, not as a failure.
  if (bytes.size() < central_record_size) return entries;
  std::uint64_t j = 0;
  do {
    // A wrong or unreadable signature ends parsing and keeps the entries already read.
    if (read_u32(bytes, j) != central_record_signature) break;
    Bytes record = bytes.subspan(j);
    if (record.size() < central_record_size) return std::nullopt;
    CentralDirectoryEntry entry;
    entry.host_system = record[5];
    entry.made_on_unix = entry.host_system == host_unix;
    entry.flags = *read_u16(record, 8);
    entry.method = *read_u16(record, 10);
    entry.crc32 = *read_u32(record, 16);
    std::uint32_t compressed = *read_u32(record, 20);
    std::uint32_t uncompressed = *read_u32(record, 24);
    std::uint16_t name_length = *read_u16(record, 28);
    entry.name_length = name_length;
    std::uint16_t extra_length = *read_u16(record, 30);
    std::uint16_t comment_length = *read_u16(record, 32);
    entry.external_attributes = *read_u32(record, 38);
    // The upper 16 bits of the external attributes hold the Unix mode.
    entry.unix_mode = entry.external_attributes >> 16;
    std::uint32_t local_offset = *read_u32(record, 42);

    // record.size() is at least 46 here, so these subtractions cannot underflow.
    if (record.size() - central_record_size < name_length) return std::nullopt;
    Bytes name = record.subspan(central_record_size, name_length);
    entry.name = decode_utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
    if (record.size() - central_record_size - name_length < extra_length) return std::nullopt;
    Bytes extra = record.subspan(central_record_size + name_length, extra_length);

    entry.compressed_size = compressed;
    entry.uncompressed_size = uncompressed;
    entry.local_header_offset = local_offset;
    // A field is marked only when its 32-bit value is exactly 0xFFFFFFFF.
    if (!apply_zip64_extra(extra, entry, uncompressed == zip64_marker,
                           compressed == zip64_marker, local_offset == zip64_marker))
      return std::nullopt;
    entries.push_back(std::move(entry));
    // The comment bytes are skipped without a bounds check; the loop condition stops when no
    // further fixed part fits.
    j += central_record_size + name_length + extra_length + comment_length;
  } while (j + central_record_size <= bytes.size());
  // data_end needs every offset, so it is filled only after all records are parsed.
  compute_data_ends(entries, directory_offset);
  return entries;
}

bool records_overlap(std::span<const CentralDirectoryEntry> entries) {
  const std::vector<std::uint64_t> starts = sorted_local_header_offsets(entries);
  // Equal neighbours after sorting mean that two entries name the same local header.
  if (std::adjacent_find(starts.begin(), starts.end()) != starts.end()) return true;
  return std::any_of(entries.begin(), entries.end(), [](const CentralDirectoryEntry& entry) {
    if (entry.data_end < entry.local_header_offset) return true;
    const std::uint64_t room = entry.data_end - entry.local_header_offset;
    // For example, a 30-byte header, a 10-byte name and a flagged 12-byte descriptor make 52
    // bytes, so a room of 1000 allows at most 948 compressed bytes.
    const std::uint64_t around_data =
        local_header_size + entry.name_length +
        ((entry.flags & flag_data_descriptor) ? least_data_descriptor_size : 0);
    // Compared this way round so that a ZIP64 size near 2^64 cannot wrap the sum.
    return room < around_data || entry.compressed_size > room - around_data;
  });
}

std::optional<LocalHeader> read_local_header(Bytes bytes) {
  if (bytes.size() < local_header_size || read_u32(bytes, 0) != local_header_signature)
    return std::nullopt;
  // The fields are read at offsets 6 (flags), 8 (method), 26 (name length) and 28 (extra length).
  return LocalHeader{*read_u16(bytes, 6), *read_u16(bytes, 8), *read_u16(bytes, 26),
                     *read_u16(bytes, 28)};
}

std::optional<std::uint32_t> entry_mode(const CentralDirectoryEntry& entry) {
  // Zero attributes give no mode, even from a Unix host.
  if (entry.external_attributes == 0) return std::nullopt;
  if (entry.host_system == host_unix) return entry.unix_mode;
  if (entry.host_system != host_ms_dos) return std::nullopt;
  constexpr std::uint32_t read_only = 0x01, folder = 0x10;
  std::uint32_t attributes = entry.external_attributes & 0xFF;
  // Octal modes: a read-only file becomes 0100664 & ~0222 = 0100444.
  std::uint32_t mode = (attributes & folder) ? 0040775 : 0100664;
  if (attributes & read_only) mode &= ~std::uint32_t{0222};
  return mode;
}

bool is_symlink(const CentralDirectoryEntry& entry) {
  constexpr std::uint32_t link_type = 0120000;
  auto mode = entry_mode(entry);
  return mode && (*mode & link_type) == link_type;
}

bool is_folder(const CentralDirectoryEntry& entry) {
  // A trailing slash or backslash marks a folder; an empty name never does.
  return !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
}

bool is_encrypted(const CentralDirectoryEntry& entry) {
  return (entry.flags & (flag_encrypted | flag_strong_encryption)) != 0;
}

}  // namespace pellaro::zip
