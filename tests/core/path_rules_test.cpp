/*
 * Table tests for the path checks in core/path_rules.h, which decide which relative paths may name
 * places under a root. split_relative refuses any "..", resolve_within folds ".." away unless it
 * climbs above the start, plain_relative_names also refuses "", "." and a leading "./", and
 * join_under appends a path to a root or gives nullopt. Absolute paths and NUL bytes are refused
 * by all three splitters.
 */
#include "core/path_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pellaro::path_rules {
namespace {

using Names = std::vector<std::string>;
using namespace std::string_literals;

TEST(PathRules, NormalComponentIsAPlainName) {
  struct Case { std::string component; bool normal; };
  // A backslash, "..." or a lone space counts as an ordinary name; the s suffix keeps the embedded
  // NUL that a plain C string would cut off.
  const Case cases[] = {
      {"Game.app", true}, {".DS_Store", true}, {"...", true}, {"a\\b", true}, {" ", true},
      {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"/", false},
      {"a\0b"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.component);
    EXPECT_EQ(is_normal_component(c.component), c.normal);
  }
}

struct SplitCase {
  std::string path;
  std::optional<Names> strict;    // split_relative
  std::optional<Names> resolved;  // resolve_within
};

TEST(PathRules, SplitsAndResolvesRelativePaths) {
  // Empty parts and "." are dropped, so "a//b/./c/" gives a, b, c; resolving "a/b/../../c" climbs
  // back to the start then into c, but "a/../.." climbs one past it and fails.
  const SplitCase cases[] = {
      {"Game/bin/run", Names{"Game", "bin", "run"}, Names{"Game", "bin", "run"}},
      {"a//b/./c/", Names{"a", "b", "c"}, Names{"a", "b", "c"}},
      {"./a", Names{"a"}, Names{"a"}},
      {"", Names{}, Names{}},
      {".", Names{}, Names{}},
      {"a/../b", std::nullopt, Names{"b"}},
      {"a/b/../../c", std::nullopt, Names{"c"}},
      {"a/..", std::nullopt, Names{}},
      {"../outside.txt", std::nullopt, std::nullopt},
      {"a/../../b", std::nullopt, std::nullopt},
      {"a/../..", std::nullopt, std::nullopt},
      {"/etc/x", std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt},
      {"a/b\0c"s, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(split_relative(c.path), c.strict);
    EXPECT_EQ(resolve_within(c.path), c.resolved);
  }
}

TEST(PathRules, PlainRelativePathsNameAPlaceBelowTheRoot) {
  struct Case {
    std::string path;
    std::optional<Names> names;
  };
  // Unlike split_relative, "", "." and a leading "./" are refused here, while a doubled slash or
  // trailing "." inside the path is tolerated.
  const Case cases[] = {
      {"run.sh", Names{"run.sh"}},
      {"Game.app/Contents/MacOS/Game", Names{"Game.app", "Contents", "MacOS", "Game"}},
      {"a//b/", Names{"a", "b"}},
      {"a/./b", Names{"a", "b"}},
      {"a/.", Names{"a"}},
      {".hidden/x", Names{".hidden", "x"}},
      {"", std::nullopt},
      {"/a", std::nullopt},
      {".", std::nullopt},
      {"./a", std::nullopt},
      {".//a", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {"a/../b", std::nullopt},
      {"//", std::nullopt},
      {"a\0b"s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(plain_relative_names(c.path), c.names);
    // A path that reads as itself may be used as it is: exactly the plain ones spelled plainly.
    EXPECT_EQ(is_plain_place(c.path), c.names && join_names(*c.names) == c.path);
  }
}

TEST(PathRules, JoinsOnlySafePathsUnderTheRoot) {
  const std::filesystem::path root = "/data/games/alpha";
  EXPECT_EQ(join_under(root, "bin//run"), root / "bin" / "run");
  // "./" leaves no names, so the root itself comes back.
  EXPECT_EQ(join_under(root, "./"), root);
  EXPECT_EQ(join_under(root, "../beta/save"), std::nullopt);
  EXPECT_EQ(join_under(root, "/etc/passwd"), std::nullopt);
}

}  // namespace
}  // namespace pellaro::path_rules
