/*
 * Turns bytes into lower-case hexadecimal, two characters per byte, and computes SHA-256 with
 * OpenSSL's one-shot EVP_Digest, returning the digest as that hex text.
 */
#include "digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace pellaro::sample {

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  // The high nibble comes first, so byte 0x3f becomes "3f".
  for (unsigned char byte : bytes) text += {digits[byte >> 4], digits[byte & 15]};
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace pellaro::sample
