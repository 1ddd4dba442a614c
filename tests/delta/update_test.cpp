#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <mutex>

#include "core/fs.h"
#include "delta/engine.h"
#include "delta/remote_directory.h"
#include "delta_fixture.h"

namespace pellaro::testing {
namespace {

using namespace std::chrono_literals;
using zip_writer::Entry;
using zip_writer::unix_file;
using zip_writer::unix_link;


Entry deflated_link(std::string name, std::string text) {
  Entry entry = unix_link(std::move(name), std::move(text));
  entry.method = 8;
  return entry;
}

// Build 1 and build 2 of the game: a changed file, an added one, a removed one, one moved under
// a new folder, a changed link and a new deflated link, with 300 KiB that stay the same between
// the early and the late changes.
std::string first_build() {
  return zip_writer::make_zip({
      unix_file("Moon/run.sh", script, 0755),
      unix_file("Moon/levels/1.txt", "level one", 0644, 0),
      unix_file("Moon/levels/2.txt", "level two", 0644),
      unix_file("Moon/big.bin", noise(300 * 1024), 0644, 0),
      unix_file("Moon/notes.txt", "notes"),
      unix_file("Moon/old.txt", "old"),
      unix_link("Moon/current", "levels/1.txt"),
  });
}
std::string second_build() {
  return zip_writer::make_zip({
      unix_file("Moon/run.sh", script, 0755),
      unix_file("Moon/levels/1.txt", "level one", 0644, 0),
      unix_file("Moon/levels/2.txt", "level two, harder", 0644),
      unix_file("Moon/big.bin", noise(300 * 1024), 0644, 0),
      unix_file("Moon/levels/3.txt", "level three"),
      unix_file("Moon/docs/notes.txt", "notes"),
      unix_link("Moon/current", "levels/2.txt"),
      deflated_link("Moon/latest", "levels/3.txt"),
  });
}

TEST_F(DeltaTest, AnUpdateFetchesOnlyTheChangedFilesAndLeavesTheFolderAsAFreshUnpacking) {
  install_first(first_build());
  const auto next = second_build();
  offer(next, "2.0");
  auto answer = install();
  ASSERT_TRUE(answer.ok) << answer.json;
  // Every file of the build counts, links with the length of their text.
  const std::uint64_t size = script.size() + 9 + 17 + 300 * 1024 + 11 + 5 + 12 + 12;
  EXPECT_EQ(answer.json, serialize_installed_game({"2.0", "run.sh", size}));

  EXPECT_EQ(snapshot(game_folder()), fresh(next, "Moon"));

  // The tail, then two groups: the changed level alone, then everything after the 300 KiB.
  auto ranges = entry_ranges(next);
  auto range = [](std::uint64_t first, std::uint64_t end) {
    return "bytes=" + std::to_string(first) + "-" + std::to_string(end - 1);
  };
  EXPECT_EQ(ranges_since_first(),
            (std::vector<std::string>{tail_range,
                                      range(ranges["Moon/levels/2.txt"].first, ranges["Moon/levels/2.txt"].second),
                                      range(ranges["Moon/levels/3.txt"].first, ranges["Moon/latest"].second)}));

  auto manifest = read_manifest(context, "moon");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version, "2.0");
  EXPECT_FALSE(manifest->files.contains("old.txt"));
  EXPECT_TRUE(manifest->files.contains("latest"));
  EXPECT_EQ(read_installed_games(context)->at("moon").version, "2.0");
  EXPECT_FALSE(stdfs::exists(patch_folder()));
  EXPECT_FALSE(stdfs::exists(games() / ".moon.download"));

  // The phases in order: checking, downloading, installing.
  std::vector<std::string> phases;
  for (const auto& event : progress()) {
    std::string phase = event["phase"];
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  auto last_checking = std::find(phases.rbegin(), phases.rend(), "checking");
  std::vector<std::string> tail(last_checking.base() - 1, phases.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"checking", "downloading", "installing"}));
}

// Keeps the flushes and record replacements it sees, paths relative to `base`, while it lives.
class DurabilityLog : public fs::DurabilityWatcher {
 public:
  explicit DurabilityLog(stdfs::path base) : base_(std::move(base)) { fs::watch_durability(this); }
  ~DurabilityLog() { fs::watch_durability(nullptr); }

  void saw(Step step, const stdfs::path& path) override {
    const char* what = step == Step::file_system_flushed ? "flush file system "
                       : step == Step::record_replaced   ? "replace "
                                                         : "flush folder ";
    std::lock_guard lock(mutex_);
    steps_.push_back(what + path.lexically_relative(base_).string());
  }

  // The steps seen since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(steps_, {});
  }

 private:
  stdfs::path base_;
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

// Before the manifest and "installed.json" say that files are in place, those files are on the
// disk: after a power loss an update trusts the listed files without reading them. Each record's
// new name is made durable too. Holds for a full install, an update and a repair.
TEST_F(DeltaTest, FilesReachTheDiskBeforeTheRecordsNameThem) {
  DurabilityLog log(data);
  const std::vector<std::string> records_after_the_files = {
      "flush file system games/moon", "replace manifests/moon.json", "flush folder manifests",
      "replace installed.json",       "flush folder ."};
  const auto ends_with = [&](const std::vector<std::string>& steps) {
    return steps.size() >= records_after_the_files.size() &&
           std::equal(records_after_the_files.begin(), records_after_the_files.end(),
                      steps.end() - static_cast<std::ptrdiff_t>(records_after_the_files.size()));
  };

  install_first(first_build());
  auto steps = log.take();
  EXPECT_TRUE(ends_with(steps)) << "full install: " << ::testing::PrintToString(steps);

  offer(second_build(), "2.0");
  auto updated = install();
  ASSERT_TRUE(updated.ok) << updated.json;
  steps = log.take();
  EXPECT_TRUE(ends_with(steps)) << "update: " << ::testing::PrintToString(steps);

  stdfs::remove(game_folder() / "levels" / "3.txt");
  auto repaired = verify();
  ASSERT_TRUE(repaired.ok) << repaired.json;
  steps = log.take();
  EXPECT_TRUE(ends_with(steps)) << "repair: " << ::testing::PrintToString(steps);
}

TEST_F(DeltaTest, AnUpToDateGameAsksOnlyForTheDirectoryAndRewritesItsRecords) {
  const auto archive = first_build();
  install_first(archive);
  ASSERT_TRUE(update_installed_games(context, [](InstalledGames& games) { games["moon"].size_on_disk = 1; }).ok());
  offer(archive, "1.0");
  auto answer = install();
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(ranges_since_first(), std::vector<std::string>{tail_range});
  EXPECT_NE(read_installed_games(context)->at("moon").size_on_disk, 1u);
  for (const auto& event : progress()) EXPECT_EQ(event["phase"], "checking");
}

TEST_F(DeltaTest, VerifyFetchesMissingAndDamagedFilesAndEveryLink) {
  const auto archive = first_build();
  install_first(archive);
  stdfs::remove(game_folder() / "levels" / "1.txt");
  write(game_folder() / "levels" / "2.txt", "level 2wo");  // same size, other content

  auto answer = verify();
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"({"checked":7,"repaired":3})");  // two files and the one link
  EXPECT_EQ(snapshot(game_folder()), fresh(archive, "Moon"));
  EXPECT_FALSE(stdfs::exists(patch_folder()));
}

TEST_F(DeltaTest, NeverWritesOrRemovesThroughALinkInTheGameFolder) {
  install_first(zip_writer::make_zip({unix_file("run.sh", script, 0755), unix_file("lib/y", "y")}));
  // A link standing where the next build has a folder, pointing outside the game.
  const auto outside = root / "outside";
  write(outside / "x", "precious");
  write(outside / "y", "precious too");
  stdfs::remove_all(game_folder() / "lib");
  stdfs::create_directory_symlink(outside, game_folder() / "lib");

  const auto next = zip_writer::make_zip({unix_file("run.sh", script, 0755), unix_file("lib/x", "new x"),
                                          unix_link("escape", "../../outside")});
  offer(next, "2.0");
  auto answer = install();
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(read(outside / "x"), "precious");      // not written through the link
  EXPECT_EQ(read(outside / "y"), "precious too");  // the removed key lib/y did not reach it
  EXPECT_FALSE(stdfs::is_symlink(game_folder() / "lib"));
  EXPECT_EQ(read(game_folder() / "lib" / "x"), "new x");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(game_folder() / "escape")));  // leads outside
}

// A link the user deleted is put back by an update, as a deleted file is; a link that was never
// made (it leads outside) is known as such, so an update finds nothing to fetch for it.
TEST_F(DeltaTest, AnUpdatePutsBackADeletedLinkButNeverARefusedOne) {
  const auto archive = zip_writer::make_zip({unix_file("run.sh", script, 0755), unix_file("lib/a", "a"),
                                             unix_link("current", "lib/a"), unix_link("escape", "../../outside")});
  install_first(archive);
  stdfs::remove(game_folder() / "current");
  offer(archive, "1.1");
  auto answer = install();
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(snapshot(game_folder()), fresh(archive, ""));
  auto ranges = entry_ranges(archive);
  EXPECT_EQ(ranges_since_first(),
            (std::vector<std::string>{tail_range, "bytes=" + std::to_string(ranges["current"].first) + "-" +
                                                      std::to_string(ranges["current"].second - 1)}));

  first_requests = service.requests_to(archive_path).size();
  first_events = events.events().size();
  offer(archive, "1.2");
  ASSERT_TRUE(install().ok);
  EXPECT_EQ(ranges_since_first(), std::vector<std::string>{tail_range});
  for (const auto& event : progress()) EXPECT_EQ(event["phase"], "checking");
  EXPECT_EQ(snapshot(game_folder()), fresh(archive, ""));
}

// What an earlier run left in the staging folder is read and replaced without following links:
// a link where the build has a file is no staged copy of it, even when what it leads to has the
// file's size and CRC-32, and a link where the build has a folder does not carry the fetch.
TEST_F(DeltaTest, NeverReusesOrWritesThroughALinkInTheStagingFolder) {
  install_first(zip_writer::make_zip({unix_file("run.sh", script, 0755), unix_file("b", "b one"), unix_file("lib/x", "x one")}));
  const auto outside = root / "outside";
  write(outside / "b", "b two");
  write(outside / "x", "precious");
  stdfs::create_directories(patch_folder());
  stdfs::create_symlink(outside / "b", patch_folder() / "b");
  stdfs::create_directory_symlink(outside, patch_folder() / "lib");

  const auto next = zip_writer::make_zip({unix_file("run.sh", script, 0755), unix_file("b", "b two"), unix_file("lib/x", "x two")});
  offer(next, "2.0");
  auto answer = install();
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(snapshot(game_folder()), fresh(next, ""));
  EXPECT_EQ(read(outside / "b"), "b two");
  EXPECT_EQ(read(outside / "x"), "precious");
  auto ranges = entry_ranges(next);
  EXPECT_EQ(ranges_since_first(), (std::vector<std::string>{tail_range, "bytes=" + std::to_string(ranges["b"].first) + "-" +
                                                                            std::to_string(ranges["lib/x"].second - 1)}));
}

// Archives from two other writers, updated from one build to the next.
TEST_F(DeltaTest, UpdatesArchivesOfOtherWriters) {
  struct Tool {
    const char* name;
    std::function<int(const stdfs::path& folder, const stdfs::path& archive)> pack;
  };
  const std::vector<Tool> tools = {
      {"Info-ZIP zip", [](const stdfs::path& folder, const stdfs::path& archive) {
         return std::system(("cd '" + folder.string() + "' && zip -q -r -y '" + archive.string() + "' Moon").c_str());
       }},
      {"Python zipfile", [](const stdfs::path& folder, const stdfs::path& archive) {
         std::string script =
             "import os,sys,zipfile\n"
             "z=zipfile.ZipFile(sys.argv[2],'w',zipfile.ZIP_DEFLATED)\n"
             "for d,ds,fs in os.walk(sys.argv[1]):\n"
             " for f in sorted(fs):\n"
             "  p=os.path.join(d,f); z.write(p, os.path.relpath(p, os.path.dirname(sys.argv[1])))\n";
         return std::system(("python3 -c \"" + script + "\" '" + (folder / "Moon").string() + "' '" +
                             archive.string() + "'").c_str());
       }},
  };
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.name);
    auto build = [&](const std::string& name, const std::map<std::string, std::string>& files) {
      auto folder = root / name;
      stdfs::remove_all(folder);
      for (const auto& [path, content] : files) write(folder / "Moon" / path, content);
      stdfs::permissions(folder / "Moon" / "run.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
      if (name.ends_with("2")) stdfs::create_symlink("levels/1.txt", folder / "Moon" / "first");
      EXPECT_EQ(tool.pack(folder, folder / "build.zip"), 0);
      return read(folder / "build.zip");
    };
    const auto one = build("one1", {{"run.sh", script}, {"levels/1.txt", "one"}, {"gone.txt", "gone"}, {"big", noise(400000)}});
    const auto two = build("two2", {{"run.sh", script}, {"levels/1.txt", "one!"}, {"new/2.txt", "two"}, {"big", noise(400000)}});
    stdfs::remove_all(game_folder());
    ASSERT_TRUE(update_installed_games(context, [](InstalledGames& games) { games.erase("moon"); }).ok());
    install_first(one);
    offer(two, "2.0");
    auto answer = install();
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(snapshot(game_folder()), fresh(two, "Moon"));
    // The tail first; the groups never span the unchanged 400000 bytes of "big", wherever the
    // writer put it, since they are more than a group's gap.
    auto ranges = ranges_since_first();
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], tail_range);
    std::uint64_t asked = 0;
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      auto dash = ranges[i].find('-');
      asked += std::stoull(ranges[i].substr(dash + 1)) - std::stoull(ranges[i].substr(6, dash - 6)) + 1;
    }
    EXPECT_LT(asked, 400000u);
  }
}

// Python's zipfile writes a ZIP64 end record and its locator once an archive needs them, and then
// leaves the end record's count, size and offset to them. The first two lines make it do so for
// a small archive; with the longest comment, the locator lies just before the archive's last
// 65557 bytes.
const char* zip64_writer = R"(
import sys, zipfile
zipfile.ZIP_FILECOUNT_LIMIT = 0
zipfile.min = lambda value, marker: marker
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as archive:
    archive.comment = b'c' * 65535
    run = zipfile.ZipInfo('Moon/run.sh')
    run.external_attr = 0o100755 << 16
    archive.writestr(run, '#!/bin/sh\necho moon\n')
    archive.writestr('Moon/levels/1.txt', sys.argv[2])
)";

// Such an archive installs whole. File by file its directory cannot be read from the last bytes
// alone, so an update downloads it whole as well.
TEST_F(DeltaTest, InstallsAZip64ArchiveWithTheLongestComment) {
  write(root / "zip64_writer.py", zip64_writer);
  auto make = [&](const std::string& level) {
    const auto path = root / ("zip64-" + std::to_string(level.size()) + ".zip");
    EXPECT_EQ(std::system(("python3 '" + (root / "zip64_writer.py").string() + "' '" + path.string() + "' '" +
                           level + "'").c_str()),
              0);
    // Other readers take it as it is.
    EXPECT_EQ(std::system(("unzip -tq '" + path.string() + "' >/dev/null").c_str()), 0);
    return read(path);
  };
  const auto one = make("level one");
  const auto two = make("level one, again");
  ASSERT_EQ(one.substr(one.size() - 65557, 4), std::string("PK\x05\x06", 4));

  install_first(one);
  EXPECT_EQ(snapshot(game_folder()), fresh(one, "Moon"));
  offer(two, "2.0");
  auto answer = install();
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(ranges_since_first(), (std::vector<std::string>{tail_range, "<none>"}));
  EXPECT_EQ(read(game_folder() / "levels/1.txt"), "level one, again");
  EXPECT_EQ(snapshot(game_folder()), fresh(two, "Moon"));
}

}  // namespace
}  // namespace pellaro::testing
