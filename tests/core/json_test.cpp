/*
 * Tests the JSON reader and writers in core/json.h on records declared with PELLARO_JSON_RECORD,
 * on containers, on integer bounds and on AnyJson. Reading yields either the value or a JsonError
 * with message, line and column; the table compares whole errors, so wording and position are both
 * fixed. Records read from an object by key or from an array by position, keys unknown to a record
 * are skipped, and nesting is capped at json::detail::max_nesting. Writers emit fields in
 * declaration order and map keys in byte order, and what they write reads back equal.
 */
#include "core/json.h"

#include "core/any_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace pellaro {
// Readable failures: "message at line L column C".
void PrintTo(const JsonError& error, std::ostream* out) { *out << error.describe(); }
}  // namespace pellaro

namespace pellaro::json_test {
namespace {

// One field of each presence: required, optional, defaulted.
struct Sample {
  // Required: leaving it out gives "missing field".
  std::uint32_t count = 0;
  // The initialiser is never expected back: an absent or null label reads as nullopt, so reading
  // always overwrites it.
  std::optional<std::string> label = "not read";
  // Defaulted: when absent it keeps true, but unlike the optional label an explicit null is
  // refused.
  bool enabled = true;
  // The defaulted comparison lets the table compare whole records.
  bool operator==(const Sample&) const = default;
};
PELLARO_JSON_RECORD(Sample,
                    field("count", &Sample::count),
                    field("label", &Sample::label),
                    defaulted("enabled", &Sample::enabled));

struct Entry {
  std::string name;
  std::optional<std::uint64_t> size;
  bool operator==(const Entry&) const = default;
};
// size is optional, so both {"name":"x"} and ["y", 7] read as an Entry.
PELLARO_JSON_RECORD(Entry, field("name", &Entry::name), field("size", &Entry::size));

struct Listing {
  std::string version;
  std::vector<Entry> entries;
  // Each pair reads from a two-element array; the std::map also fixes the order in which the
  // writers emit its keys.
  std::map<std::string, std::pair<std::uint64_t, std::uint32_t>> files;
  std::optional<Entry> featured;
  bool operator==(const Listing&) const = default;
};
PELLARO_JSON_RECORD(Listing,
                    field("version", &Listing::version),
                    field("entries", &Listing::entries),
                    field("files", &Listing::files),
                    field("featured", &Listing::featured));

using Expected = std::variant<Sample, JsonError>;

struct ReadCase {
  const char* what;
  std::string text;
  Expected expected;
};

// Defaults match what an input that leaves label and enabled out reads as.
Sample sample(std::uint32_t count, std::optional<std::string> label = std::nullopt, bool enabled = true) {
  return Sample{count, std::move(label), enabled};
}

// Cases before the blank line read and the rest fail. Error columns point at the last character of
// the offending token: in {"count":1,"count":2} column 18 is the closing quote of the second key,
// in {"count":-1} column 11 is the 1, and a missing field is reported at the closing brace. Whole
// numbers written with a fraction or exponent are refused for integers, while -0 reads as zero.
// The array form needs the optional label but may drop the defaulted tail, so [5] is too short.
const ReadCase kSampleCases[] = {
    {"required only", R"({"count":1})", sample(1)},
    {"keys in any order", R"({"enabled":false,"label":"x","count":2})", sample(2, "x", false)},
    {"null for an optional field", R"({"count":1,"label":null})", sample(1)},
    {"unknown keys with nested junk",
     R"({"junk":{"count":[1,{"count":null}],"c":"}]"},"count":3,"more":[[[]],{}],"x":-1.5e3})",
     sample(3)},
    {"white space around the value", " \t\r\n{\"count\":4}\n\r\t ", sample(4)},
    {"largest unsigned 32-bit value", R"({"count":4294967295})", sample(4294967295u)},
    {"minus zero is the integer zero", R"({"count":-0})", sample(0)},
    {"array form without the defaulted tail", R"([5,"x"])", sample(5, "x")},
    {"array form in full", R"([5,null,false])", sample(5, std::nullopt, false)},

    {"known key twice", R"({"count":1,"count":2})", JsonError{"duplicate field `count`", 1, 18}},
    {"missing required field", R"({"label":"x"})", JsonError{"missing field `count`", 1, 13}},
    {"negative for unsigned", R"({"count":-1})",
     JsonError{"invalid value: integer `-1`, expected an unsigned 32-bit integer", 1, 11}},
    {"one past the unsigned 32-bit range", R"({"count":4294967296})",
     JsonError{"invalid value: integer `4294967296`, expected an unsigned 32-bit integer", 1, 19}},
    {"fraction", R"({"count":1.5})",
     JsonError{"invalid type: floating point `1.5`, expected an unsigned 32-bit integer", 1, 12}},
    {"whole number written as a float", R"({"count":1.0})",
     JsonError{"invalid type: floating point `1.0`, expected an unsigned 32-bit integer", 1, 12}},
    {"exponent form", R"({"count":1e2})",
     JsonError{"invalid type: floating point `1e2`, expected an unsigned 32-bit integer", 1, 12}},
    {"text for a number", R"({"count":"1"})",
     JsonError{"invalid type: string, expected an unsigned 32-bit integer", 1, 12}},
    {"null for a required field", R"({"count":null})",
     JsonError{"invalid type: null, expected an unsigned 32-bit integer", 1, 13}},
    {"null for a defaulted field", R"({"count":1,"enabled":null})",
     JsonError{"invalid type: null, expected a boolean", 1, 25}},
    {"wrong type for an optional field", R"({"count":1,"label":7})",
     JsonError{"invalid type: integer `7`, expected a string", 1, 20}},
    {"a value that is no record", R"("7")", JsonError{"invalid type: string, expected struct Sample", 1, 3}},
    {"array form missing an optional value", "[5]",
     JsonError{"invalid length 1, expected struct Sample with 3 elements", 1, 3}},
    {"array form too long", "[5,null,true,1]",
     JsonError{"too many elements, expected struct Sample with 3 elements", 1, 14}},
    {"byte-order mark", "\xEF\xBB\xBF{\"count\":1}",
     JsonError{"unexpected byte-order mark; expected a JSON value", 1, 1}},
};

class SampleReadTest : public testing::TestWithParam<ReadCase> {};

// Each case either reads to an equal Sample or fails with an error equal in message, line and
// column.
TEST_P(SampleReadTest, ReadsOrRefuses) {
  const ReadCase& c = GetParam();
  auto result = json::read<Sample>(c.text);
  if (const auto* expected = std::get_if<Sample>(&c.expected)) {
    ASSERT_TRUE(result.ok()) << result.error().describe();
    EXPECT_EQ(*result, *expected);
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), std::get<JsonError>(c.expected)) << result.error().describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SampleReadTest, testing::ValuesIn(kSampleCases),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                           std::string name;
                           // Every character that isn't a letter or digit becomes '_' because
                           // gtest parameter names allow only those, so "known key twice" becomes
                           // known_key_twice; the unsigned char cast keeps negative chars out of
                           // isalnum.
                           for (const char* p = info.param.what; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// Syntax errors: the reader's own complaint, positioned where the lexer stopped.
TEST(JsonReadTest, SyntaxErrorsNameTheirPosition) {
  struct Case {
    std::string text;
    std::size_t line, column;
  } cases[] = {
      {R"({"count":1} x)", 1, 13},       // text after the value
      {R"({"count":1}{})", 1, 12},       // a second value
      {"", 1, 1},                        // nothing at all
      {"{\n  \"count\": 1,\n", 3, 1},    // cut after a line
      {"{\n  \"count\": 1,\n  \"lab", 3, 7},  // cut inside a key
      {R"({"count":01})", 1, 11},        // leading zero
  };
  // Positions are where the lexer stopped: the stray x in {"count":1} x is column 13, the second {
  // is column 12, the digit after the leading zero is column 11, and text ending in a newline
  // fails at column 1 of the next line.
  for (const Case& c : cases) {
    auto result = json::read<Sample>(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_FALSE(result.error().message.empty());
    // The message must not be the library's exception string.
    EXPECT_FALSE(result.error().message.starts_with("[json.exception")) << result.error().message;
    EXPECT_EQ(result.error().line, c.line) << c.text << ": " << result.error().describe();
    EXPECT_EQ(result.error().column, c.column) << c.text << ": " << result.error().describe();
  }
}

TEST(JsonReadTest, SemanticErrorsInAMultiLineDocumentNameLineAndColumn) {
  const std::string text =
      "{\n"
      "  \"version\": \"1.0\",\n"
      "  \"entries\": [\n"
      "    {\"name\": \"a\", \"size\": 10},\n"
      "    {\"name\": \"b\", \"size\": -10}\n"
      "  ],\n"
      "  \"files\": {}\n"
      "}";
  auto result = json::read<Listing>(text);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().describe(),
            "invalid value: integer `-10`, expected an unsigned 64-bit integer at line 5 column 29");
}

TEST(JsonReadTest, MissingFieldsAreNamedInDeclarationOrder) {
  auto result = json::read<Listing>("{\n\"featured\": null\n}");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), (JsonError{"missing field `version`", 3, 1}));
}

TEST(JsonReadTest, ReadsNestedRecordsListsMapsAndPairs) {
  // Keys come out of declaration order, records appear in both forms, pairs hold the largest 64-
  // and 32-bit values, and unlike a record field the map key "b" may repeat.
  auto result = json::read<Listing>(R"({
    "files": {"b": [1, 2], "a": [18446744073709551615, 4294967295], "b": [5, 6]},
    "entries": [{"name": "x"}, ["y", 7]],
    "featured": ["z", null],
    "version": "2"
  })");
  ASSERT_TRUE(result.ok()) << result.error().describe();
  Listing expected{"2",
                   {{"x", std::nullopt}, {"y", 7}},
                   {{"a", {18446744073709551615u, 4294967295u}}, {"b", {5, 6}}},
                   Entry{"z", std::nullopt}};
  EXPECT_EQ(*result, expected);  // a map key given twice keeps its later value
}

TEST(JsonReadTest, RefusesPairsOfTheWrongLengthAndOutOfRangeMembers) {
  const std::string prefix = R"({"version":"1","entries":[],"featured":null,"files":{"f":)";
  // Each pair must have exactly two elements, each within its own type's range (the second refuses
  // 2^32, the first refuses 2^64), and a pair can't come from an object.
  for (const char* files : {"[1]}}", "[1,2,3]}}", "[1,4294967296]}}", "[18446744073709551616,1]}}",
                            "{\"size\":1}}}"}) {
    EXPECT_FALSE(json::read<Listing>(prefix + files).ok()) << files;
  }
}

TEST(JsonReadTest, IntegerKindsKeepTheirExactRanges) {
  // Each integer type keeps its exact bounds: the minimum reads and one past either end is
  // refused, -1 is refused for unsigned, and only double accepts exponent form.
  EXPECT_EQ(*json::read<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(json::read<std::int64_t>("9223372036854775808").ok());
  EXPECT_EQ(*json::read<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(json::read<std::uint64_t>("18446744073709551616").ok());
  EXPECT_FALSE(json::read<std::uint64_t>("-1").ok());
  EXPECT_EQ(*json::read<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_FALSE(json::read<std::int32_t>("-2147483649").ok());
  EXPECT_DOUBLE_EQ(*json::read<double>("1e2"), 100.0);
}

TEST(JsonReadTest, MapsKeyedBySlugAndTopLevelLists) {
  using EntryMap = std::unordered_map<std::string, Entry>;
  // A string-keyed unordered_map reads from an object whose values may be records in either form;
  // an array for a map is refused with a type error.
  auto map = json::read<EntryMap>(R"({"a":["x",1],"b":{"name":"y"}})");
  ASSERT_TRUE(map.ok()) << map.error().describe();
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("b"), (Entry{"y", std::nullopt}));
  EXPECT_EQ(json::read<EntryMap>("[]").error().message,
            "invalid type: array, expected an object");
  auto list = json::read<std::vector<std::string>>(R"(["a","b"])");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));
}

std::string nested_arrays(std::size_t depth) {
  // depth 2 gives "[[]]".
  return std::string(depth, '[') + std::string(depth, ']');
}

// However a deep value arrives (as the document, inside a member that is read, or inside one that
// is skipped), nesting beyond the limit is refused while reading, and the limit itself reads.
TEST(JsonReadTest, NestingBeyondTheLimitIsRefusedWhereverItStands) {
  // The document itself may nest to the limit; a member of the object is already one level in,
  // hence limit - 1.
  const std::size_t limit = json::detail::max_nesting;
  EXPECT_TRUE(json::read<AnyJson>(nested_arrays(limit)).ok());
  EXPECT_TRUE(json::read<Sample>(R"({"count":1,"other":)" + nested_arrays(limit - 1) + "}").ok());

  struct Case {
    std::string name, text;
    bool (*read)(const std::string&);
  };
  auto any = [](const std::string& text) { return json::read<AnyJson>(text).ok(); };
  auto skipped = [](const std::string& text) { return json::read<Sample>(text).ok(); };
  const Case cases[] = {
      {"any value one level too deep", nested_arrays(limit + 1), any},
      {"any value 100000 levels deep", nested_arrays(100000), any},
      {"objects 100000 levels deep", [] {
         std::string text;
         for (int i = 0; i < 100000; ++i) text += R"({"a":)";
         return text + "1" + std::string(100000, '}');
       }(), any},
      {"skipped member one level too deep", R"({"count":1,"other":)" + nested_arrays(limit) + "}", skipped},
      {"skipped member 100000 levels deep", R"({"count":1,"other":)" + nested_arrays(100000) + "}", skipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.read(c.text));
  }
  auto error = json::read<AnyJson>(nested_arrays(limit + 1));
  ASSERT_FALSE(error.ok());
  // The message names 256, and the column is limit + 1, the first bracket past the limit.
  EXPECT_EQ(error.error(), (JsonError{"nested more than 256 levels deep", 1, limit + 1}));
}

// --- writers ---------------------------------------------------------------------------------

TEST(JsonWriteTest, CompactKeepsDeclarationOrderAndWritesNullForEmptyOptionals) {
  // An empty optional is written as null rather than left out, and quote, backslash and newline
  // are escaped.
  EXPECT_EQ(json::write_compact(sample(7)), R"({"count":7,"label":null,"enabled":true})");
  EXPECT_EQ(json::write_compact(sample(7, "q\"\\\n")), R"({"count":7,"label":"q\"\\\n","enabled":true})");
}

TEST(JsonWriteTest, MapsWriteTheirKeysInAscendingByteOrder) {
  std::map<std::string, std::string> body{{"platform", "macos"}, {"action", "list"}};
  // Keys sort by byte value, so "B" (0x42) precedes all lowercase keys and "a" < "a/b" < "a0"
  // because '/' (0x2F) is below '0' (0x30).
  EXPECT_EQ(json::write_compact(body), R"({"action":"list","platform":"macos"})");
  Listing listing{"1", {}, {{"a0", {1, 2}}, {"a/b", {3, 4}}, {"B", {5, 6}}, {"a", {7, 8}}}, std::nullopt};
  EXPECT_EQ(json::write_compact(listing),
            R"({"version":"1","entries":[],"files":{"B":[5,6],"a":[7,8],"a/b":[3,4],"a0":[1,2]},"featured":null})");
}

TEST(JsonWriteTest, PrettyUsesTwoSpacesAndNoFinalNewline) {
  Listing listing{"1", {{"x", 18446744073709551615u}}, {{"f", {1, 2}}}, std::nullopt};
  // Nested arrays and objects each get their own indented lines, a uint64 keeps all its digits,
  // and an empty map below stays "{}" on one line.
  EXPECT_EQ(json::write_pretty(listing),
            "{\n"
            "  \"version\": \"1\",\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"name\": \"x\",\n"
            "      \"size\": 18446744073709551615\n"
            "    }\n"
            "  ],\n"
            "  \"files\": {\n"
            "    \"f\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"featured\": null\n"
            "}");
  EXPECT_EQ(json::write_pretty(std::map<std::string, Entry>{}), "{}");
}

TEST(JsonWriteTest, InvalidUtf8IsReplacedInsteadOfThrowing) {
  // The byte 0xFF is not valid UTF-8 and is written as the replacement character U+FFFD instead of
  // throwing.
  EXPECT_EQ(json::write_compact(std::string("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(json::write_pretty("plain"), "\"plain\"");
}

TEST(JsonWriteTest, WrittenRecordsReadBackEqual) {
  // Round trips through both writers, with an optional size that is present, absent, and zero.
  Listing listing{"3", {{"x", 1}, {"y", std::nullopt}}, {{"p", {9, 10}}}, Entry{"z", 0}};
  auto compact = json::read<Listing>(json::write_compact(listing));
  auto pretty = json::read<Listing>(json::write_pretty(listing));
  ASSERT_TRUE(compact.ok() && pretty.ok());
  EXPECT_EQ(*compact, listing);
  EXPECT_EQ(*pretty, listing);
}

TEST(JsonWriteTest, ToJsonEmbedsRecordsInLargerDocuments) {
  nlohmann::ordered_json event;
  event["kind"] = "sample";
  // to_json yields an ordered_json value, so a record can sit inside a larger document that keeps
  // insertion order when dumped.
  event["value"] = json::to_json(sample(1, "x"));
  EXPECT_EQ(event.dump(), R"({"kind":"sample","value":{"count":1,"label":"x","enabled":true}})");
}

}  // namespace
}  // namespace pellaro::json_test
