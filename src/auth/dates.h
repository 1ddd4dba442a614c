#pragma once
// The two timestamp forms the sign-in service sends: the HTTP Date header (RFC 2822) and the
// code's expiry (RFC 3339). Both are read strictly by bounded, non-recursive readers; anything
// else is no instant.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellaro {

// A point in UTC as whole seconds plus a fraction below one second. Whole seconds in 64 bits
// cover every four-digit year with room to spare, so any two instants the readers accept can be
// subtracted without overflow (nanoseconds in 64 bits would end in 2262).
struct Instant {
  std::chrono::sys_seconds second;
  std::chrono::nanoseconds fraction{0};  // 0 to 999999999

  bool operator==(const Instant&) const = default;
};

// "[Day,] D Mon YYYY HH:MM[:SS] zone": names in any case, a 2- or 3-digit year read the usual
// way (00–49 → 2000s, else 1900s), the zone "+hhmm"/"-hhmm", UT, GMT, UTC, the North American
// zones, or a military letter (read as UTC). A day name that does not match the date is refused.
std::optional<Instant> parse_rfc2822(std::string_view text);

// "YYYY-MM-DD" "T"|"t"|" " "HH:MM:SS[.fraction]" "Z"|"z"|"+hh:mm"|"-hh:mm". Fractions beyond
// nanoseconds are cut off; a leap second 60 is read as the next second.
std::optional<Instant> parse_rfc3339(std::string_view text);

// Whole seconds from `from` to `to`, truncated towards zero.
std::int64_t whole_seconds_between(const Instant& from, const Instant& to);

// Whole seconds from the Date header to the code's expiry, truncated towards zero and held to
// 0..1800; 1800 when either instant is missing or does not parse.
unsigned link_expires_in(std::optional<std::string_view> date_header, std::string_view expires_at);

}  // namespace pellaro
