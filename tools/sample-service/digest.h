#pragma once
// SHA-256 as lower-case hexadecimal text, for the archives' checksums and the kept sessions.
#include <string>
#include <string_view>

namespace pellaro::sample {

std::string hex(std::string_view bytes);
// Throws std::runtime_error when OpenSSL fails (the server answers that request with 500).
std::string sha256_hex(std::string_view bytes);

}  // namespace pellaro::sample
