/*
 * Builds ZIP archives entirely in memory: zip_file and zip_folder turn content into finished
 * entries (deflated bytes, CRC, mode), and zip_archive lays out those entries in order followed by
 * a central directory and the end record. Entries carry everything the headers need, so
 * zip_archive only writes bytes and checks the 32-bit and 16-bit field limits.
 */
#include "zip_archive.h"

#include <zlib.h>

#include <initializer_list>
#include <limits>

namespace pellaro::sample {

namespace {

constexpr std::uint32_t local_header_signature = 0x04034b50;
constexpr std::uint32_t central_header_signature = 0x02014b50;
constexpr std::uint32_t end_record_signature = 0x06054b50;
constexpr std::uint16_t version_needed = 20;                   // 2.0: deflate and folders
// High byte 3 marks the attributes as Unix ones; low byte is the same version 20 as needed to
// extract.
constexpr std::uint16_t made_on_unix = (3 << 8) | version_needed;
constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflated = 8;
constexpr std::uint32_t msdos_folder_attribute = 0x10;
constexpr std::uint32_t regular_file_type = 0100000;
constexpr std::uint32_t folder_type = 0040000;

// 2026-01-01 12:00:00 in MS-DOS form: every archive carries this one time.
constexpr std::uint16_t dos_time = 12 << 11;
// Years since 1980 go in bits 9 to 15 (46 here), the month in bits 5 to 8, the day in bits 0 to 4.
constexpr std::uint16_t dos_date = ((2026 - 1980) << 9) | (1 << 5) | 1;

struct Field {
  std::uint64_t value;
  int bytes;
};

// Appends each field in little-endian order, as every number in a ZIP archive is written.
void append(std::string& out, std::initializer_list<Field> fields) {
  for (const Field& field : fields)
    for (int i = 0; i < field.bytes; ++i) out += static_cast<char>((field.value >> (8 * i)) & 0xFF);
}

Result<std::string, std::string> deflate_raw(std::string_view content, Deflate how) {
  z_stream stream{};
  const int strategy = how == Deflate::fastest ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
  // Negative window bits: a raw deflate stream without zlib's header, as ZIP stores it.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, strategy) != Z_OK)
    return fail(std::string("cannot start deflating"));
  // deflateBound is the largest output the input can produce, so the single Z_FINISH call below
  // can finish in one pass; the string is then cut to what was actually written.
  std::string out(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return fail(std::string("deflating failed"));
  return out;
}

// Strictly less than the maximum, so a field never holds the all-ones value that ZIP reserves to
// mean "see ZIP64".
bool fits_32_bits(std::uint64_t value) { return value < std::numeric_limits<std::uint32_t>::max(); }

}  // namespace

Result<ZipEntry, std::string> zip_file(std::string name, std::string_view content, std::uint32_t permissions,
                                       Deflate how) {
  // The whole content is handed to zlib at once through avail_in, a uInt, so larger content cannot
  // be described.
  if (content.size() >= std::numeric_limits<uInt>::max()) return fail("too large for the sample archive: " + name);
  auto deflated = deflate_raw(content, how);
  if (!deflated) return fail(std::move(deflated).error() + ": " + name);
  const auto crc = crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size());
  return ZipEntry{std::move(name), regular_file_type | permissions, static_cast<std::uint32_t>(crc), content.size(),
                  std::move(deflated).value(), true};
}

ZipEntry zip_folder(std::string name) {
  if (!name.ends_with('/')) name += '/';
  // Folders store no data: CRC and size stay 0 and the entry is stored rather than deflated.
  return ZipEntry{std::move(name), folder_type | 0755, 0, 0, {}, false};
}

Result<std::string, std::string> zip_archive(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string directory;
  for (const ZipEntry& entry : entries) {
    // Where this entry's local header starts; the central directory records it so readers can find
    // the entry.
    const std::uint64_t offset = out.size();
    if (!fits_32_bits(entry.size) || !fits_32_bits(entry.data.size()) || !fits_32_bits(offset) ||
        entry.name.size() > std::numeric_limits<std::uint16_t>::max())
      return fail("too large for an archive without ZIP64: " + entry.name);
    const std::uint16_t method = entry.deflated ? method_deflated : method_stored;
    // The Unix mode goes in the upper 16 bits, e.g. 0100644 becomes 0x81A40000, and folders also
    // set the MS-DOS folder bit in the low byte.
    const std::uint32_t attributes = (entry.mode << 16) | (entry.name.ends_with('/') ? msdos_folder_attribute : 0);
    // The fields that the local header and the central directory share, from "version needed"
    // to the name's length.
    const std::initializer_list<Field> common = {
        {version_needed, 2}, {0, 2},          {method, 2},           {dos_time, 2},         {dos_date, 2},
        {entry.crc32, 4},    {entry.data.size(), 4}, {entry.size, 4}, {entry.name.size(), 2}};
    append(out, {{local_header_signature, 4}});
    append(out, common);
    append(out, {{0, 2}});  // no extra field
    out += entry.name;
    out += entry.data;

    append(directory, {{central_header_signature, 4}, {made_on_unix, 2}});
    append(directory, common);
    // No extra field, no comment, disk 0, no internal attributes; then the external ones.
    append(directory, {{0, 2}, {0, 2}, {0, 2}, {0, 2}, {attributes, 4}, {offset, 4}});
    directory += entry.name;
  }
  const std::uint64_t directory_offset = out.size();
  if (entries.size() > std::numeric_limits<std::uint16_t>::max() || !fits_32_bits(directory_offset + directory.size()))
    return fail(std::string("too large for an archive without ZIP64"));
  out += directory;
  // This disk and the directory's disk are both 0; the entry count appears twice (this disk,
  // total), then the directory's size and offset, and an empty comment.
  append(out, {{end_record_signature, 4}, {0, 2}, {0, 2}, {entries.size(), 2}, {entries.size(), 2},
               {directory.size(), 4}, {directory_offset, 4}, {0, 2}});
  return out;
}

}  // namespace pellaro::sample
