#pragma once
// The pending update as update_install may use it: its address resolved on the service origin,
// its digest and version of a shape that can be trusted in a request and a file name.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "version/pending_update.h"

namespace pellaro {

struct CheckedUpdate {
  std::string url;      // absolute, on the service origin
  std::string sha256;   // 64 hexadecimal digits, either case
  std::string version;  // non-empty, safe as part of a file name
  std::uint64_t size = 0;
  bool operator==(const CheckedUpdate&) const = default;
};

// True when every character is an ASCII letter or digit, "-", "." or "_" (the empty text too).
bool is_file_name_safe(std::string_view text);

// The first rule that fails answers `bad_update`: the url, resolved against `origin` when it has
// no scheme, must parse and lie on the origin (scheme, host and port); the sha256 must be 64
// hexadecimal digits; the version must be non-empty and file-name safe.
Result<CheckedUpdate> check_update(const AvailableUpdate& update, std::string_view origin);

}  // namespace pellaro
