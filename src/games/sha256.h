#pragma once
// An incremental SHA-256 over OpenSSL's EVP interface (which picks the processor's SHA
// instructions where there are any). Movable, so a download can carry its state along.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace pellaro {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();  // a fresh state; aborts only when OpenSSL cannot allocate
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the state itself goes on unchanged.
  Digest digest() const;
  // The digest as 64 lower-case hexadecimal characters.
  std::string hex_digest() const;

 private:
  evp_md_ctx_st* context_ = nullptr;
};

}  // namespace pellaro
