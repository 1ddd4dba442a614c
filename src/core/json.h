#pragma once
// Strict JSON records and the writers that produce their exact bytes.
//
// A record declares its JSON form once, next to the struct, in the struct's namespace:
//
//   struct Build {
//     std::string version;
//     std::optional<std::uint64_t> size;        // text or null
//     bool paused = false;
//   };
//   PELLARO_JSON_RECORD(Build,
//                       field("version", &Build::version),
//                       field("size", &Build::size),
//                       defaulted("paused", &Build::paused));
//
//   Result<Build, JsonError> build = json::read<Build>(text);
//   std::string body = json::write_compact(*build);   // {"version":"1.2","size":null,"paused":false}
//
// Reading (json::read) follows one set of rules for every type:
// - exactly one JSON value with only space, tab, LF or CR around it; a byte-order mark or any
//   other text after the value is an error;
// - a record is an object whose keys may come in any order; unknown keys are skipped whatever
//   JSON they hold; a known key twice is an error; a missing `field` is an error ("missing field
//   `key`", the first missing one in declaration order) unless its member is a std::optional,
//   which then reads as empty; a missing `defaulted` field keeps the value of the record's
//   default constructor (an `omitted_when_empty` field is defaulted, and is left out of the
//   written object while its value is empty); null is accepted only by std::optional members;
// - a record is also accepted as an array of its field values in declaration order; only
//   `defaulted` fields may be left off the end (an optional field is given as null there), and
//   more values than fields is an error;
// - integers must be whole JSON integers within the member's type: negative values for unsigned
//   types, values out of range, and any number written with a fraction or an exponent (1.5, 1.0,
//   1e2) are errors; double accepts every number;
// - objects and arrays nest at most 256 levels deep (detail::max_nesting), skipped members
//   included, so that no value read from outside is too deep to be written back;
// - std::string, bool, double, the integer types, std::optional<T>, std::vector<T>,
//   std::map<std::string, T> and std::unordered_map<std::string, T> (a key given twice keeps the
//   later value), std::pair and std::tuple (an array of exactly that many values), and declared
//   records, nested in any way.
// Errors are JsonError {message, line, column} with the line and column (from 1) of the byte
// where the fault was found; JsonError::describe() appends " at line L column C".
//
// Writing (json::to_json / write_compact / write_pretty): records write every field in
// declaration order, empty optionals as null; maps in their iteration order, which for
// std::map<std::string, T> is ascending byte order; pairs and tuples as arrays. Text that is not
// valid UTF-8 is written with U+FFFD, so writing never fails.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_read.h"
#include "core/json_record.h"
#include "core/json_write.h"
#include "core/result.h"

namespace pellaro::json {

// Reads `text` as one T by the rules above.
template <class T>
Result<T, JsonError> read(std::string_view text) {
  T value{};
  if (auto error = detail::parse(text, {&value, &detail::codec<T>()})) return fail(std::move(*error));
  return value;
}

}  // namespace pellaro::json
