#pragma once
// UTF-8 checks: archive texts (entry names, link texts), stored secrets, request paths.
#include <string>
#include <string_view>

namespace pellaro {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement for each maximal
// ill-formed subpart (the usual practice of lossy decoders).
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace pellaro
