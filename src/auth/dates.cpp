#include "auth/dates.h"

#include <date/date.h>

#include <array>
#include <cctype>
#include <regex>
#include <string>

namespace pellaro {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using Match = std::match_results<std::string_view::const_iterator>;

int number(const Match::value_type& part) { return std::stoi(part.str()); }

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::optional<date::sys_days> calendar_day(int year, int month, int day) {
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days{ymd};
}

bool valid_time(int hour, int minute, int second) {
  return hour <= 23 && minute <= 59 && second <= 60;
}

// Offset east of UTC in minutes for an RFC 2822 zone.
std::optional<int> zone_offset(const std::string& zone) {
  if (zone[0] == '+' || zone[0] == '-') {
    const int hh = std::stoi(zone.substr(1, 2)), mm = std::stoi(zone.substr(3, 2));
    if (mm > 59) return std::nullopt;
    const int offset = hh * 60 + mm;
    return zone[0] == '-' ? -offset : offset;
  }
  static const std::array<std::pair<const char*, int>, 11> named = {{
      {"ut", 0}, {"gmt", 0}, {"utc", 0}, {"edt", -4 * 60}, {"est", -5 * 60}, {"cdt", -5 * 60},
      {"cst", -6 * 60}, {"mdt", -6 * 60}, {"mst", -7 * 60}, {"pdt", -7 * 60}, {"pst", -8 * 60}}};
  const std::string name = lower(zone);
  for (const auto& [label, offset] : named)
    if (name == label) return offset;
  // Military letters carry no reliable meaning (RFC 2822 section 4.3): read as UTC.
  if (name.size() == 1 && name != "j") return 0;
  return std::nullopt;
}

int month_number(const std::string& name) {
  static const std::array<const char*, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};
  for (std::size_t i = 0; i < months.size(); ++i)
    if (lower(name) == months[i]) return static_cast<int>(i) + 1;
  return 0;
}

int weekday_number(const std::string& name) {
  static const std::array<const char*, 7> days = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  for (std::size_t i = 0; i < days.size(); ++i)
    if (lower(name) == days[i]) return static_cast<int>(i);
  return -1;
}

}  // namespace

std::optional<Instant> parse_rfc2822(std::string_view text) {
  static const std::regex form(
      R"(^[ \t]*(?:([A-Za-z]{3})[ \t]*,[ \t]*)?([0-9]{1,2})[ \t]+([A-Za-z]{3})[ \t]+([0-9]{2,4}))"
      R"([ \t]+([0-9]{2}):([0-9]{2})(?::([0-9]{2}))?[ \t]+([+-][0-9]{4}|[A-Za-z]{1,3})[ \t]*$)");
  Match m;
  if (!std::regex_match(text.begin(), text.end(), m, form)) return std::nullopt;

  const int month = month_number(m[3].str());
  if (month == 0) return std::nullopt;
  int year = std::stoi(m[4].str());
  if (m[4].length() == 2) year += year < 50 ? 2000 : 1900;
  else if (m[4].length() == 3) year += 1900;
  const int hour = std::stoi(m[5].str()), minute = std::stoi(m[6].str());
  const int second = m[7].matched ? std::stoi(m[7].str()) : 0;
  if (!valid_time(hour, minute, second)) return std::nullopt;
  auto day = calendar_day(year, month, std::stoi(m[2].str()));
  if (!day) return std::nullopt;
  if (m[1].matched) {
    const int weekday = weekday_number(m[1].str());
    if (weekday < 0 || date::weekday{*day} != date::weekday{static_cast<unsigned>(weekday)})
      return std::nullopt;
  }
  auto offset = zone_offset(m[8].str());
  if (!offset) return std::nullopt;
  return Instant{*day} + hours(hour) + minutes(minute) + seconds(second) - minutes(*offset);
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
  static const std::regex form(
      R"(^([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt ]([0-9]{2}):([0-9]{2}):([0-9]{2}))"
      R"((?:\.([0-9]+))?(?:([Zz])|([+-])([0-9]{2}):([0-9]{2}))$)");
  Match m;
  if (!std::regex_match(text.begin(), text.end(), m, form)) return std::nullopt;

  const int hour = number(m[4]), minute = number(m[5]), second = number(m[6]);
  if (!valid_time(hour, minute, second)) return std::nullopt;
  auto day = calendar_day(number(m[1]), number(m[2]), number(m[3]));
  if (!day) return std::nullopt;

  nanoseconds fraction{0};
  if (m[7].matched) {
    std::string digits = m[7].str().substr(0, 9);
    digits.append(9 - digits.size(), '0');
    fraction = nanoseconds(std::stoll(digits));
  }
  minutes offset{0};
  if (!m[8].matched) {
    const int hh = number(m[10]), mm = number(m[11]);
    if (hh > 23 || mm > 59) return std::nullopt;
    offset = minutes(hh * 60 + mm) * (m[9].str() == "-" ? -1 : 1);
  }
  return Instant{*day} + hours(hour) + minutes(minute) + seconds(second) + fraction - offset;
}

unsigned link_expires_in(std::optional<std::string_view> date_header, std::string_view expires_at) {
  constexpr unsigned longest = 1800;
  if (!date_header) return longest;
  auto now = parse_rfc2822(*date_header);
  if (!now) return longest;
  auto expiry = parse_rfc3339(expires_at);
  if (!expiry) return longest;
  // duration_cast truncates towards zero, as the count of whole seconds must.
  const auto remaining = std::chrono::duration_cast<seconds>(*expiry - *now).count();
  if (remaining < 1) return 0;
  if (remaining > longest) return longest;
  return static_cast<unsigned>(remaining);
}

}  // namespace pellaro
