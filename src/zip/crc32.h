#pragma once
// The ZIP checksum (CRC-32, polynomial 0xEDB88320), continued over successive pieces. ISA-L's
// folding implementation runs several times faster than zlib's crc32_z on large pieces.
#include <cstdint>
#include <span>

#include <isa-l/crc.h>

namespace pellaro::zip {

// Start with crc = 0.
inline std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  return ::crc32_gzip_refl(crc, bytes.data(), bytes.size());
}

}  // namespace pellaro::zip
