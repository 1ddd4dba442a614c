#pragma once
// A small ZIP writer for tests: byte-exact archives with whatever flags, methods, modes, sizes
// and damage a test needs. Not used by the product. Layout: local header + data per entry, the
// central directory, optionally the ZIP64 end record and locator, then the end record.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellaro::zip_writer {

struct Entry {
  std::string name{};
  std::string data{};           // uncompressed content (a link's text for links)
  std::uint16_t method = 0;     // 0 stored, 8 deflated here; any other number stores `data` as is
  std::uint8_t host = 3;        // 3 Unix, 0 MS-DOS
  std::uint32_t external_attributes = 0;
  std::uint16_t flags = 0;
  std::optional<std::uint32_t> crc{};  // to record a wrong CRC-32
  bool zip64 = false;           // sizes and offset as ZIP64 extended information
  std::optional<std::string> stored_bytes{};  // the entry's data bytes as given (damaged streams)
  std::optional<std::uint64_t> recorded_size{};  // an uncompressed size other than data.size()
  // The index of an earlier entry whose local header this one's record points at: the entry
  // then has no local header and data of its own, and its record has that entry's sizes, CRC-32
  // and method.
  std::optional<std::size_t> data_of{};
  // The entry is stored and its data is the next entry's local header and data, as that entry
  // would be written at that place: the next record's local header then lies inside this
  // entry's data (overlapping records).
  bool holds_next = false;
};

struct Options {
  bool zip64_end = false;       // add the ZIP64 end record and locator, and mark the end record
  std::string comment{};
  std::string prefix{};         // bytes before the first entry
  std::optional<std::uint16_t> declared_entries{};  // override the end record's entry count
};

inline Entry unix_file(std::string name, std::string data, std::uint32_t mode = 0644,
                       std::uint16_t method = 8) {
  return Entry{std::move(name), std::move(data), method, 3, (0100000u | mode) << 16};
}
inline Entry unix_folder(std::string name) {
  return Entry{std::move(name), "", 0, 3, (0040755u << 16) | 0x10};
}
inline Entry unix_link(std::string name, std::string text) {
  return Entry{std::move(name), std::move(text), 0, 3, 0120777u << 16};
}

inline void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
inline void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}
inline void put64(std::string& out, std::uint64_t value) {
  put32(out, static_cast<std::uint32_t>(value));
  put32(out, static_cast<std::uint32_t>(value >> 32));
}

// Raw deflate (no zlib header), as ZIP stores it.
inline std::string deflate_raw(std::string_view data, int level = 6) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

inline std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

inline std::string make_zip(const std::vector<Entry>& entries, const Options& options = {});

// The local header and data that make_zip writes for `entry` when they start at archive offset
// `at`.
inline std::string local_record(const Entry& entry, std::uint64_t at) {
  const std::string alone = make_zip({entry}, {.prefix = std::string(at, '\0')});
  const std::size_t end_record = alone.size() - 22;
  std::uint64_t directory = 0;
  for (int i = 3; i >= 0; --i) directory = directory << 8 | static_cast<std::uint8_t>(alone[end_record + 16 + i]);
  return alone.substr(at, directory - at);
}

inline std::string make_zip(const std::vector<Entry>& entries, const Options& options) {
  std::string out = options.prefix;
  std::string directory;
  std::vector<std::uint64_t> offsets;
  // Whether the previous entry's data holds this entry's local header, and where.
  bool held = false;
  std::uint64_t held_at = 0;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const Entry& given = entries[index];
    Entry entry = given;
    // Where this entry's data starts when its local header is written here.
    const std::uint64_t data_start = out.size() + 30 + given.name.size() + (given.zip64 ? 28 : 0);
    if (given.holds_next) {
      entry.method = 0;
      entry.data = local_record(entries.at(index + 1), data_start);
    }
    if (given.data_of) {
      const Entry& source = entries.at(*given.data_of);
      entry.data = source.data;
      entry.method = source.method;
      entry.crc = source.crc;
      entry.stored_bytes = source.stored_bytes;
      entry.recorded_size = source.recorded_size;
    }
    std::string stored = entry.stored_bytes ? *entry.stored_bytes
                         : entry.method == 8 ? deflate_raw(entry.data) : entry.data;
    std::uint64_t size = entry.recorded_size.value_or(entry.data.size());
    std::uint32_t crc = entry.crc.value_or(crc_of(entry.data));
    std::uint64_t offset = given.data_of ? offsets.at(*given.data_of) : held ? held_at : out.size();
    offsets.push_back(offset);
    std::string zip64_extra;
    if (entry.zip64) {
      put16(zip64_extra, 1);
      put16(zip64_extra, 24);
      put64(zip64_extra, size);
      put64(zip64_extra, stored.size());
      put64(zip64_extra, offset);
    }
    std::uint32_t compressed32 = entry.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(stored.size());
    std::uint32_t size32 = entry.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(size);
    std::uint16_t version = entry.zip64 ? 45 : 20;

    const std::size_t entry_start = out.size();
    put32(out, 0x04034b50);
    put16(out, version);
    put16(out, entry.flags);
    put16(out, entry.method);
    put16(out, 0);  // time
    put16(out, 0x21);  // date: 1980-01-01
    put32(out, crc);
    put32(out, compressed32);
    put32(out, size32);
    put16(out, static_cast<std::uint32_t>(entry.name.size()));
    put16(out, static_cast<std::uint32_t>(zip64_extra.size()));
    out += entry.name;
    out += zip64_extra;
    out += stored;
    // A record that points at another entry's data has no local header and data of its own.
    if (given.data_of || held) out.resize(entry_start);
    held = given.holds_next;
    held_at = data_start;

    put32(directory, 0x02014b50);
    put16(directory, (std::uint32_t{entry.host} << 8) | version);
    put16(directory, version);
    put16(directory, entry.flags);
    put16(directory, entry.method);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, crc);
    put32(directory, compressed32);
    put32(directory, size32);
    put16(directory, static_cast<std::uint32_t>(entry.name.size()));
    put16(directory, static_cast<std::uint32_t>(zip64_extra.size()));
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, entry.external_attributes);
    put32(directory, entry.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
    directory += entry.name;
    directory += zip64_extra;
  }
  std::uint64_t directory_offset = out.size();
  out += directory;
  std::uint16_t count = options.declared_entries.value_or(static_cast<std::uint16_t>(entries.size()));
  if (options.zip64_end) {
    std::uint64_t record_offset = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);  // size of the rest of the record
    put16(out, (3u << 8) | 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, directory.size());
    put64(out, directory_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record_offset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, options.zip64_end ? 0xFFFF : count);
  put16(out, options.zip64_end ? 0xFFFF : count);
  put32(out, options.zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory.size()));
  put32(out, options.zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_offset));
  put16(out, static_cast<std::uint32_t>(options.comment.size()));
  out += options.comment;
  return out;
}

}  // namespace pellaro::zip_writer

namespace pellaro::zip_writer {
// The archive's bytes as the readers take them.
inline std::span<const std::uint8_t> bytes_of(const std::string& archive) {
  return {reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()};
}
}  // namespace pellaro::zip_writer
