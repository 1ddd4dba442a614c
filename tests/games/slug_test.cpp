/*
 * Feeds is_valid_slug a table of accepted and rejected names, including the empty name, the 40-
 * and 41-character boundary, upper case, spaces, slashes, dots, high bytes and an embedded zero
 * byte.
 */
#include "games/slug.h"

#include <gtest/gtest.h>

#include <string>

namespace pellaro {
namespace {

TEST(SlugTest, AcceptsOnlyShortLowerCaseNames) {
  const struct {
    std::string slug;
    bool valid;
  } cases[] = {
      {"moon-run", true},     {"a", true},           {"game_2", true},        {std::string(40, 'z'), true},
      {"", false},            {std::string(41, 'z'), false},                  {"Moon", false},
      {"moon run", false},    {"moon/run", false},   {"..", false},           {"mo\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  // Streaming c.slug names the failing case; the zero-byte case is built with an explicit length
  // of 3 so the byte stays inside the string.
  for (const auto& c : cases) EXPECT_EQ(is_valid_slug(c.slug), c.valid) << c.slug;
}

}  // namespace
}  // namespace pellaro
