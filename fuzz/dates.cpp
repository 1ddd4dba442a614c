// The two date readers of the sign-in answer, and the count of seconds made from them. Input:
// the Date header, a line feed, the expiry.
#include "auth/dates.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellaro;
  const auto [date, expiry] = fuzz::two_texts(fuzz::text_of(data, size));
  const auto now = parse_rfc2822(date);
  const auto then = parse_rfc3339(expiry);
  for (const auto& instant : {now, then})
    if (instant) PELLARO_FUZZ_CHECK(instant->fraction.count() >= 0 && instant->fraction.count() < 1000000000);
  const unsigned expires_in = link_expires_in(date, expiry);
  PELLARO_FUZZ_CHECK(expires_in <= 1800);
  if (now && then) {
    // Subtracting either way gives the same whole seconds with the sign turned.
    PELLARO_FUZZ_CHECK(whole_seconds_between(*now, *then) == -whole_seconds_between(*then, *now));
  } else {
    PELLARO_FUZZ_CHECK(expires_in == 1800);
  }
  return 0;
}
