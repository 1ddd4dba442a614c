/*
 * Wraps an OpenSSL EVP context for SHA-256: the constructor allocates and initialises it, update
 * feeds bytes, and digest finishes a copy so that feeding can go on afterwards, with hex_digest
 * formatting that result. A move hands the context pointer over and leaves the source holding
 * null.
 */
#include "games/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

namespace pellaro {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // Failure to allocate or initialise aborts instead of leaving an object with no usable state.
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

// Frees this object's context before taking the other's; assigning an object to itself changes
// nothing.
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(context_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}

Sha256::Digest Sha256::digest() const {
  // Finishing consumes a state, so finish a copy and keep this one going.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, context_) != 1) std::abort();
  Digest out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(copy, out.data(), &length);
  EVP_MD_CTX_free(copy);
  return out;
}

std::string Sha256::hex_digest() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (std::uint8_t byte : digest()) {
    // High half of the byte first, so 0xa3 becomes "a3".
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

}  // namespace pellaro
