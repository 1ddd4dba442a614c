#pragma once
// Just enough ZIP writing for the sample games: Unix files (deflated) and folders with their
// modes, a fixed modification time so that the same content gives the same archive bytes on
// every start, and no ZIP64 (the sample archives stay far below 4 GiB).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace pellaro::sample {

// One entry, ready to be placed in an archive: deflating is the costly part, so entries can be
// made on several threads and put together afterwards.
struct ZipEntry {
  std::string name;         // "/"-separated; folders end with "/"
  std::uint32_t mode = 0;   // Unix type and permission bits, e.g. 0100755
  std::uint32_t crc32 = 0;  // of the uncompressed content
  std::uint64_t size = 0;   // uncompressed
  std::string data;         // the bytes stored in the archive (raw deflate for files)
  bool deflated = false;
};

enum class Deflate {
  balanced,  // zlib's default level
  fastest,   // Huffman coding alone: several times faster, for content without repeats
};

// A regular file with permissions `permissions` (e.g. 0755), its content deflated.
Result<ZipEntry, std::string> zip_file(std::string name, std::string_view content, std::uint32_t permissions = 0644,
                                       Deflate how = Deflate::balanced);
// A folder entry; `name` gets its trailing "/" if it lacks one.
ZipEntry zip_folder(std::string name);

// The archive: each entry's local header and data, the central directory, the end record.
Result<std::string, std::string> zip_archive(const std::vector<ZipEntry>& entries);

}  // namespace pellaro::sample
