#pragma once
// Byte helpers shared by the tests.
#include <cstddef>
#include <random>
#include <string>
#include <string_view>

#include "core/sha256.h"

namespace pellaro::testing {

// Bytes that deflate cannot shrink, the same for the same seed.
inline std::string noise(std::size_t size, unsigned seed = 42) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

// SHA-256 of `bytes` in lower-case hexadecimal.
inline std::string sha256_hex(std::string_view bytes) {
  Sha256 state;
  state.update(bytes);
  return state.hex_digest();
}

}  // namespace pellaro::testing
