#pragma once
// UTF-8 checks for the texts an archive carries (entry names, link texts).
#include <string>
#include <string_view>

namespace pellaro::zip {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement for each maximal
// ill-formed subpart (the usual practice of lossy decoders).
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace pellaro::zip
