// A game's life through the pellaro-invoke binary: installed whole, updated file by file when the
// service publishes its next build (only the changed files are asked for), damaged on disk and
// repaired by game_verify.
#include <algorithm>

#include "tool_fixture.h"

namespace pellaro::testing {
namespace {

// The archive's bytes [local header of `first`, data end of `last`) as the Range header asks.
std::string range_of(const GameBuild& build, const std::string& first, const std::string& last) {
  auto ranges = entry_ranges(build.archive);
  return "bytes=" + std::to_string(ranges.at("Game/" + first).first) + "-" +
         std::to_string(ranges.at("Game/" + last).second - 1);
}

// The phases of the game's progress events, in the order they first came.
std::vector<std::string> phases_of(const ToolRun& run, const std::string& slug) {
  std::vector<std::string> phases;
  for (const std::string& line : run.events) {
    auto progress = game_progress(line);
    if (!progress || (*progress)["slug"] != slug) continue;
    const std::string phase = (*progress)["phase"];
    if (std::find(phases.begin(), phases.end(), phase) == phases.end()) phases.push_back(phase);
  }
  return phases;
}

class UpdateThroughToolTest : public ToolTest {};

TEST_F(UpdateThroughToolTest, InstallUpdateDamageAndVerify) {
  // Each changed file lies between two large unchanged ones, further apart than the engine joins
  // ranges, so that each is asked for on its own.
  const GameBuild first = make_build("quest", "1.0",
                                     {{"start.sh", start_script("1.0"), 0755},
                                      {"a.dat", noise(20000, 1)},
                                      {"big1.pak", noise(300000, 2)},
                                      {"b.dat", noise(20000, 3)},
                                      {"big2.pak", noise(300000, 4)},
                                      {"gone.dat", noise(1000, 5)}});
  const GameBuild second = make_build("quest", "2.0",
                                      {{"start.sh", start_script("1.0"), 0755},
                                       {"a.dat", noise(20000, 11)},
                                       {"big1.pak", noise(300000, 2)},
                                       {"b.dat", noise(25000, 13)},
                                       {"big2.pak", noise(300000, 4)},
                                       {"news.txt", "Build 2 is out.\n"}});
  service.offer(first);
  ToolRun installed = tool(install("quest"));
  ASSERT_EQ(installed.status, 0) << installed.out;
  EXPECT_EQ(service.ranges_asked(first), std::vector<std::string>{"<whole>"});
  expect_installed(first);

  service.offer(second);
  ToolRun updated = tool(install("quest"));
  EXPECT_EQ(updated.status, 0) << updated.out;
  EXPECT_EQ(last_answer(updated),
            R"(ok {"version":"2.0","executable":"start.sh","size_on_disk":)" +
                std::to_string(25 + 20000 + 300000 + 25000 + 300000 + 16) + "}");
  EXPECT_EQ(service.ranges_asked(second),
            (std::vector<std::string>{"bytes=-65557", range_of(second, "a.dat", "a.dat"),
                                      range_of(second, "b.dat", "b.dat"), range_of(second, "news.txt", "news.txt")}));
  EXPECT_EQ(phases_of(updated, "quest"), (std::vector<std::string>{"checking", "downloading", "installing"}));
  expect_installed(second);

  // One file changed in place at its size, one deleted: verify reads every file, fetches both
  // (next to each other in the archive, so in one request) and puts them back.
  {
    std::string damaged = second.files[2].data;
    damaged[150000] = static_cast<char>(damaged[150000] ^ 0x5A);
    std::ofstream(game_folder("quest") / "big1.pak", std::ios::binary | std::ios::trunc) << damaged;
  }
  stdfs::remove(game_folder("quest") / "a.dat");
  const std::size_t asked_before = service.ranges_asked(second).size();
  ToolRun verified = tool(verify("quest"));
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_EQ(last_answer(verified), R"(ok {"checked":6,"repaired":2})");
  const auto asked = service.ranges_asked(second);
  EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(asked_before), asked.end()),
            (std::vector<std::string>{"bytes=-65557", range_of(second, "a.dat", "big1.pak")}));
  EXPECT_EQ(phases_of(verified, "quest"), (std::vector<std::string>{"checking", "downloading", "installing"}));
  expect_installed(second);
}

}  // namespace
}  // namespace pellaro::testing
