/*
 * Parses the two date formats the link flow receives into Instant, which holds whole seconds plus
 * a nanosecond fraction: RFC 2822 text, such as an HTTP Date header, and RFC 3339 timestamps. Both
 * parsers walk the text once with Cursor and read every field first. Only then do they check the
 * time and the calendar day with the date library and shift by the zone offset. link_expires_in
 * turns the Date header and an expiry timestamp into whole seconds, clamped to 0..1800.
 */
#include "auth/dates.h"

#include <date/date.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/ascii.h"

namespace pellaro {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Plain ASCII range checks, so the C locale has no effect on them.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Walks a text from left to right without backtracking; every step takes a maximal run of one
// kind of character, so the work is linear in the text and the stack depth is constant.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return position_ == text_.size(); }
  bool peek(bool (*kind)(char)) const { return !at_end() && kind(text_[position_]); }

  // The longest run of characters of one kind from here (possibly empty).
  std::string_view run(bool (*kind)(char)) {
    const std::size_t start = position_;
    while (peek(kind)) ++position_;
    return text_.substr(start, position_ - start);
  }
  // A run of `kind` whose length lies within [least, most]; none otherwise.
  std::optional<std::string_view> run(bool (*kind)(char), std::size_t least, std::size_t most) {
    // The run is consumed even when its length is refused; callers then fail as a whole, so the
    // lost position never matters.
    auto taken = run(kind);
    if (taken.size() < least || taken.size() > most) return std::nullopt;
    return taken;
  }
  // skip_blanks(0) always succeeds and only advances; skip_blanks(1) requires at least one blank.
  bool skip_blanks(std::size_t least) { return run(is_blank).size() >= least; }
  // One character out of `choices`.
  std::optional<char> one_of(std::string_view choices) {
    if (at_end() || choices.find(text_[position_]) == std::string_view::npos) return std::nullopt;
    return text_[position_++];
  }
  // Builds a one-character view over the parameter, which lives for the whole call.
  bool take(char c) { return one_of(std::string_view(&c, 1)).has_value(); }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

// The value of a run of at most nine digits.
int number(std::string_view digits) {
  // There is no sign or overflow check: callers pass at most nine digits, so the value stays below
  // 10^9 and fits an int.
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

std::optional<int> digits(Cursor& cursor, std::size_t count) {
  // Exactly `count` digits are required: "123" with count 2 fails, because the run takes all
  // three.
  auto taken = cursor.run(is_digit, count, count);
  if (!taken) return std::nullopt;
  return number(*taken);
}

// Position of `name` among `names`, ignoring ASCII case.
template <std::size_t N>
std::optional<unsigned> index_of(std::string_view name, const std::array<std::string_view, N>& names) {
  // A linear scan over the array; index i stands for month i + 1, or for weekday i with Sunday as
  // 0.
  for (std::size_t i = 0; i < N; ++i)
    if (equal_ignoring_ascii_case(name, names[i])) return static_cast<unsigned>(i);
  return std::nullopt;
}

std::optional<date::sys_days> calendar_day(int year, int month, int day) {
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  // ok() refuses days past the end of a month, such as 31 April, or 29 February in a year that is
  // not a leap year.
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days{ymd};
}

bool valid_time(int hour, int minute, int second) {
  // Second 60 is accepted, and at() carries it into the next minute: 23:59:60 becomes 00:00:00 of
  // the next day.
  return hour <= 23 && minute <= 59 && second <= 60;
}

// Offset east of UTC in minutes for an RFC 2822 zone name (1 to 3 letters).
std::optional<int> named_zone_offset(std::string_view name) {
  static constexpr std::array<std::string_view, 11> names = {"ut",  "gmt", "utc", "edt", "est", "cdt",
                                                             "cst", "mdt", "mst", "pdt", "pst"};
  static constexpr std::array<int, 11> offsets = {0,       0,       0,       -4 * 60, -5 * 60, -5 * 60,
                                                  -6 * 60, -6 * 60, -7 * 60, -7 * 60, -8 * 60};
  // The names and offsets arrays run in step: "EST", in any case, matches index 4 and gives -300
  // minutes.
  if (auto index = index_of(name, names)) return offsets[*index];
  // Military letters carry no reliable meaning (RFC 2822 section 4.3): read as UTC.
  if (name.size() == 1 && ascii_lower(name[0]) != 'j') return 0;
  return std::nullopt;
}

// "+hhmm", "-hhmm" or a zone name, as minutes east of UTC.
std::optional<int> zone_offset(Cursor& cursor) {
  if (auto sign = cursor.one_of("+-")) {
    auto hhmm = cursor.run(is_digit, 4, 4);
    if (!hhmm) return std::nullopt;
    // Only the minutes are bounded here; the hour part is taken as given.
    const int hh = number(hhmm->substr(0, 2)), mm = number(hhmm->substr(2));
    if (mm > 59) return std::nullopt;
    const int offset = hh * 60 + mm;
    // Example: "-0530" gives -(5 * 60 + 30) = -330 minutes.
    return *sign == '-' ? -offset : offset;
  }
  auto name = cursor.run(is_letter, 1, 3);
  if (!name) return std::nullopt;
  return named_zone_offset(*name);
}

Instant at(date::sys_days day, int hour, int minute, int second, int offset_minutes,
           nanoseconds fraction = nanoseconds{0}) {
  // Subtracting the offset turns local time into UTC: 10:00 at +0200 becomes 08:00 UTC.
  return Instant{std::chrono::sys_seconds{day} + hours(hour) + minutes(minute) + seconds(second) -
                     minutes(offset_minutes),
                 fraction};
}

}  // namespace

std::optional<Instant> parse_rfc2822(std::string_view text) {
  static constexpr std::array<std::string_view, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
  static constexpr std::array<std::string_view, 7> weekdays = {"sun", "mon", "tue", "wed",
                                                               "thu", "fri", "sat"};
  Cursor cursor(text);
  // Leading blanks are allowed, and so are trailing ones before the end check.
  cursor.skip_blanks(0);

  std::optional<unsigned> weekday;
  // The weekday is optional, but once a letter starts the text it must be exactly three letters
  // followed by a comma.
  if (cursor.peek(is_letter)) {
    auto name = cursor.run(is_letter, 3, 3);
    if (!name) return std::nullopt;
    cursor.skip_blanks(0);
    if (!cursor.take(',')) return std::nullopt;
    cursor.skip_blanks(0);
    // The weekday name is looked up only after the comma; the day it names is compared with the
    // parsed date at the end.
    weekday = index_of(*name, weekdays);
    if (!weekday) return std::nullopt;
  }
  auto day_digits = cursor.run(is_digit, 1, 2);
  if (!day_digits || !cursor.skip_blanks(1)) return std::nullopt;
  auto month_name = cursor.run(is_letter, 3, 3);
  if (!month_name || !cursor.skip_blanks(1)) return std::nullopt;
  auto month = index_of(*month_name, months);
  if (!month) return std::nullopt;
  // Two to four digits are accepted; their count decides the century below.
  auto year_digits = cursor.run(is_digit, 2, 4);
  if (!year_digits || !cursor.skip_blanks(1)) return std::nullopt;

  auto hour = digits(cursor, 2);
  if (!hour || !cursor.take(':')) return std::nullopt;
  auto minute = digits(cursor, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  // Seconds are optional: "08:30" gives second 0.
  if (cursor.take(':')) {
    auto given = digits(cursor, 2);
    if (!given) return std::nullopt;
    second = *given;
  }
  if (!cursor.skip_blanks(1)) return std::nullopt;
  auto offset = zone_offset(cursor);
  if (!offset) return std::nullopt;
  cursor.skip_blanks(0);
  if (!cursor.at_end()) return std::nullopt;

  int year = number(*year_digits);
  // Two digits: 49 becomes 2049 and 50 becomes 1950. Three digits have 1900 added, so "099" is
  // 1999. Four digits are taken as they are.
  if (year_digits->size() == 2) year += year < 50 ? 2000 : 1900;
  else if (year_digits->size() == 3) year += 1900;
  if (!valid_time(*hour, *minute, second)) return std::nullopt;
  auto day = calendar_day(year, static_cast<int>(*month) + 1, number(*day_digits));
  if (!day) return std::nullopt;
  // date::weekday counts Sunday as 0, the same order as the weekdays array, so "mon" (index 1)
  // must fall on a Monday.
  if (weekday && date::weekday{*day} != date::weekday{*weekday}) return std::nullopt;
  return at(*day, *hour, *minute, second, *offset);
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
  // The layout is fixed: "YYYY-MM-DDThh:mm:ss", an optional fraction, then "Z" or "±hh:mm". A
  // lowercase t, a lowercase z or a space in place of T are accepted too.
  Cursor cursor(text);
  auto year = digits(cursor, 4);
  if (!year || !cursor.take('-')) return std::nullopt;
  auto month = digits(cursor, 2);
  if (!month || !cursor.take('-')) return std::nullopt;
  auto day_of_month = digits(cursor, 2);
  if (!day_of_month || !cursor.one_of("Tt ")) return std::nullopt;
  auto hour = digits(cursor, 2);
  if (!hour || !cursor.take(':')) return std::nullopt;
  auto minute = digits(cursor, 2);
  if (!minute || !cursor.take(':')) return std::nullopt;
  auto second = digits(cursor, 2);
  if (!second) return std::nullopt;

  nanoseconds fraction{0};
  if (cursor.take('.')) {
    auto given = cursor.run(is_digit);
    if (given.empty()) return std::nullopt;
    // Only the first nine digits count; the rest are below a nanosecond.
    int value = number(given.substr(0, 9));
    // Scales the digits to nanoseconds: ".5" gives 5 × 10^8, and ".123456789123" keeps 123456789.
    for (std::size_t scale = std::min<std::size_t>(given.size(), 9); scale < 9; ++scale) value *= 10;
    fraction = nanoseconds(value);
  }
  int offset = 0;
  if (!cursor.one_of("Zz")) {
    auto sign = cursor.one_of("+-");
    if (!sign) return std::nullopt;
    auto hh = digits(cursor, 2);
    if (!hh || !cursor.take(':')) return std::nullopt;
    auto mm = digits(cursor, 2);
    // The offset's hour part is bounded to 23 here, and its minutes to 59.
    if (!mm || *hh > 23 || *mm > 59) return std::nullopt;
    offset = (*hh * 60 + *mm) * (*sign == '-' ? -1 : 1);
  }
  if (!cursor.at_end()) return std::nullopt;

  // Values are checked only after the whole layout matched; a bad layout and a bad value both give
  // nullopt.
  if (!valid_time(*hour, *minute, *second)) return std::nullopt;
  auto day = calendar_day(*year, *month, *day_of_month);
  if (!day) return std::nullopt;
  return at(*day, *hour, *minute, *second, offset, fraction);
}

std::int64_t whole_seconds_between(const Instant& from, const Instant& to) {
  std::int64_t whole = (to.second - from.second).count();
  nanoseconds fraction = to.fraction - from.fraction;  // within (-1 s, 1 s)
  // Bring the fraction to the sign of the whole, then drop it: truncation towards zero.
  if (whole > 0 && fraction < nanoseconds{0}) --whole;
  else if (whole < 0 && fraction > nanoseconds{0}) ++whole;
  // Example: from 10.8 s to 12.3 s, whole is 2 and fraction is -0.5 s, giving 1. The other way
  // round, whole is -2 and fraction is +0.5 s, giving -1.
  return whole;
}

unsigned link_expires_in(std::optional<std::string_view> date_header, std::string_view expires_at) {
  // A missing or unreadable Date header or expiry falls back to the longest span, 1800 seconds.
  constexpr unsigned longest = 1800;
  if (!date_header) return longest;
  auto now = parse_rfc2822(*date_header);
  if (!now) return longest;
  auto expiry = parse_rfc3339(expires_at);
  if (!expiry) return longest;
  // The service's Date header is taken as the current time; no local clock is read.
  const std::int64_t remaining = whole_seconds_between(*now, *expiry);
  // An expiry already past, or less than a second away, gives 0; a longer span is capped, so 2000
  // seconds left gives 1800.
  if (remaining < 1) return 0;
  if (remaining > longest) return longest;
  return static_cast<unsigned>(remaining);
}

}  // namespace pellaro
