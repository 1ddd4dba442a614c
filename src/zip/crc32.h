#pragma once
// The ZIP checksum (CRC-32, polynomial 0xEDB88320), continued over successive pieces.
#include <cstdint>
#include <span>

#include <zlib.h>

namespace pellaro::zip {

// Start with crc = 0.
inline std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(::crc32_z(crc, bytes.data(), bytes.size()));
}

}  // namespace pellaro::zip
