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

// Keeps the flushes, write-outs and record replacements it sees, paths relative to `base`, while
// it lives.
class DurabilityLog : public fs::DurabilityWatcher {
 public:
  explicit DurabilityLog(stdfs::path base) : base_(std::move(base)) { fs::watch_durability(this); }
  ~DurabilityLog() { fs::watch_durability(nullptr); }

  void saw(Step step, const stdfs::path& path) override {
    const char* what = "";
    switch (step) {
      case Step::file_system_flushed: what = "flush file system "; break;
      case Step::record_replaced: what = "replace "; break;
      case Step::folder_flushed: what = "flush folder "; break;
      case Step::file_flushed: what = "flush file "; break;
      case Step::write_out_started: what = "write out "; break;
    }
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

// The steps on the game's files and folders (paths in "games"), in order; the download's own
// record there and the flush of its folder are left out.
std::vector<std::string> steps_on_games(const std::vector<std::string>& steps) {
  std::vector<std::string> found;
  for (const auto& step : steps)
    if (step.find(" games") != std::string::npos && !step.starts_with("replace ") &&
        step != "flush folder games/.moon.download")
      found.push_back(step);
  return found;
}

// Before the manifest and "installed.json" say that files are in place, those files are on the
// disk: after a power loss an update trusts the listed files without reading them. Each record's
// new name is made durable too. The full install writes each unpacked file out as soon as it is
// complete and flushes the file system once; an update and a repair flush only the files they
// moved in, with the folders that hold them, and nothing when nothing moved.
TEST_F(DeltaTest, FilesReachTheDiskBeforeTheRecordsNameThem) {
  DurabilityLog log(data);
  const std::vector<std::string> records = {"replace manifests/moon.json", "flush folder manifests",
                                            "replace installed.json", "flush folder ."};
  const auto ends_with_records = [&](const std::vector<std::string>& steps) {
    return steps.size() >= records.size() &&
           std::equal(records.begin(), records.end(), steps.end() - static_cast<std::ptrdiff_t>(records.size()));
  };

  install_first(first_build());
  auto steps = log.take();
  EXPECT_TRUE(ends_with_records(steps)) << "full install: " << ::testing::PrintToString(steps);
  const std::string unpacked = "write out games/.moon.download/files/Moon/";
  EXPECT_EQ(steps_on_games(steps),
            (std::vector<std::string>{unpacked + "run.sh", unpacked + "levels/1.txt", unpacked + "levels/2.txt",
                                      unpacked + "big.bin", unpacked + "notes.txt", unpacked + "old.txt",
                                      "flush file system games/moon"}));

  offer(second_build(), "2.0");
  auto updated = install();
  ASSERT_TRUE(updated.ok) << updated.json;
  steps = log.take();
  EXPECT_TRUE(ends_with_records(steps)) << "update: " << ::testing::PrintToString(steps);
  EXPECT_EQ(steps_on_games(steps),
            (std::vector<std::string>{
                "write out games/.moon.patch/levels/2.txt", "write out games/.moon.patch/levels/3.txt",
                "write out games/.moon.patch/docs/notes.txt", "flush file games/moon/levels/2.txt",
                "flush file games/moon/levels/3.txt", "flush file games/moon/docs/notes.txt",
                // the links current and latest are made durable with the game folder
                "flush folder games/moon/levels", "flush folder games/moon/docs", "flush folder games/moon",
                "flush folder games"}));

  stdfs::remove(game_folder() / "levels" / "3.txt");
  auto repaired = verify();
  ASSERT_TRUE(repaired.ok) << repaired.json;
  steps = log.take();
  EXPECT_TRUE(ends_with_records(steps)) << "repair: " << ::testing::PrintToString(steps);
  EXPECT_EQ(steps_on_games(steps),
            (std::vector<std::string>{"write out games/.moon.patch/levels/3.txt", "flush file games/moon/levels/3.txt",
                                      "flush folder games/moon/levels", "flush folder games/moon",
                                      "flush folder games"}));

  // Nothing moves in: the links leave the build, and the one that comes leads outside the game.
  offer(zip_writer::make_zip({
            unix_file("Moon/run.sh", script, 0755),
            unix_file("Moon/levels/1.txt", "level one", 0644, 0),
            unix_file("Moon/levels/2.txt", "level two, harder", 0644),
            unix_file("Moon/big.bin", noise(300 * 1024), 0644, 0),
            unix_file("Moon/levels/3.txt", "level three"),
            unix_file("Moon/docs/notes.txt", "notes"),
            unix_link("Moon/escape", "../../outside"),
        }),
        "3.0");
  for (auto* run : {"update", "verify"}) {
    auto answer = std::string_view(run) == "update" ? install() : verify();
    ASSERT_TRUE(answer.ok) << run << ": " << answer.json;
    steps = log.take();
    EXPECT_TRUE(ends_with_records(steps)) << run << ": " << ::testing::PrintToString(steps);
    EXPECT_EQ(steps_on_games(steps), std::vector<std::string>{}) << run;
  }
}

// Past a few dozen moved files, one flush of the file system costs less than a flush of each.
TEST_F(DeltaTest, ManyMovedFilesAreFlushedWithTheirFileSystemAtOnce) {
  install_first(first_build());
  std::vector<Entry> entries = {unix_file("Moon/run.sh", script, 0755)};
  for (int i = 0; i < 40; ++i)
    entries.push_back(unix_file("Moon/many/" + std::to_string(i) + ".txt", "file " + std::to_string(i)));
  offer(zip_writer::make_zip(entries), "2.0");
  DurabilityLog log(data);
  auto answer = install();
  ASSERT_TRUE(answer.ok) << answer.json;
  auto steps = steps_on_games(log.take());
  std::erase_if(steps, [](const std::string& step) { return step.starts_with("write out "); });
  EXPECT_EQ(steps, std::vector<std::string>{"flush file system games/moon"});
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

// A manifest stored by an older version may spell a key otherwise than the place it names
// ("data//a.txt", "./run.sh"). Its keys are read as the places they name: an update takes the
// files it vouches for as right without reading them (a same-size change stays, nothing is
// fetched) and finds nothing to fetch for the link it records as never made; a verification,
// which reads every file, repairs what is damaged and removes nothing the record lists.
TEST_F(DeltaTest, AManifestStoredWithOtherSpellingsIsReadByPlace) {
  const auto archive = zip_writer::make_zip({unix_file("run.sh", script, 0755), unix_file("data/a.txt", "alpha"),
                                             unix_link("escape", "../../outside")});
  auto respelled = [](const std::string& key) { return key == "data/a.txt" ? "data//a.txt" : "./" + key; };
  struct Case {
    const char* name;
    bool verify;
    std::string answer;
    std::string a_txt_after;
  };
  const Case cases[] = {
      {"update", false, "", "alphA"},
      {"verification", true, R"({"checked":3,"repaired":2})", "alpha"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_first(archive);
    auto stored = read_manifest(context, "moon");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->refused_links, (std::map<std::string, std::string>{{"escape", "../../outside"}}));
    Manifest older{stored->version, {}, {}};
    for (const auto& [key, pair] : stored->files) older.files[respelled(key)] = pair;
    for (const auto& [key, text] : stored->refused_links) older.refused_links[respelled(key)] = text;
    ASSERT_TRUE(write_manifest(context, "moon", older).ok());
    write(game_folder() / "data" / "a.txt", "alphA");  // same size, other content

    offer(archive, "1.1");
    auto answer = c.verify ? verify() : install();
    ASSERT_TRUE(answer.ok) << answer.json;
    if (c.verify) {
      EXPECT_EQ(answer.json, c.answer);
    } else {
      EXPECT_EQ(ranges_since_first(), std::vector<std::string>{tail_range});
    }
    EXPECT_EQ(read(game_folder() / "data" / "a.txt"), c.a_txt_after);
    EXPECT_EQ(read(game_folder() / "run.sh"), script);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(game_folder() / "escape")));
    EXPECT_EQ(read_manifest(context, "moon")->files, stored->files) << "written again as places";
    ASSERT_TRUE(run("game_uninstall", R"({"slug":"moon"})").ok);
  }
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
// Writers that cannot seek back (an archive written into a pipe) put each entry's sizes in a
// data descriptor after its data; such archives are updated file by file all the same.
TEST_F(DeltaTest, UpdatesArchivesOfOtherWriters) {
  struct Tool {
    const char* name;
    std::function<int(const stdfs::path& folder, const stdfs::path& archive)> pack;
  };
  // Python's zipfile writes to the named file, or with "-" to its output.
  const auto python_zipfile = [](const stdfs::path& folder, const std::string& output) {
    std::string script =
        "import os,sys,zipfile\n"
        "z=zipfile.ZipFile(sys.stdout.buffer if sys.argv[2]=='-' else sys.argv[2],'w',zipfile.ZIP_DEFLATED)\n"
        "for d,ds,fs in os.walk(sys.argv[1]):\n"
        " for f in sorted(fs):\n"
        "  p=os.path.join(d,f); z.write(p, os.path.relpath(p, os.path.dirname(sys.argv[1])))\n"
        "z.close()\n";
    return "python3 -c \"" + script + "\" '" + (folder / "Moon").string() + "' '" + output + "'";
  };
  const std::vector<Tool> tools = {
      {"Info-ZIP zip", [](const stdfs::path& folder, const stdfs::path& archive) {
         return std::system(("cd '" + folder.string() + "' && zip -q -r -y '" + archive.string() + "' Moon").c_str());
       }},
      // Without -y: zip stores no link into a pipe, and follows it instead.
      {"Info-ZIP zip into a pipe", [](const stdfs::path& folder, const stdfs::path& archive) {
         return std::system(
             ("cd '" + folder.string() + "' && zip -q -r - Moon | cat > '" + archive.string() + "'").c_str());
       }},
      {"Python zipfile", [&](const stdfs::path& folder, const stdfs::path& archive) {
         return std::system(python_zipfile(folder, archive.string()).c_str());
       }},
      {"Python zipfile into a pipe", [&](const stdfs::path& folder, const stdfs::path& archive) {
         return std::system((python_zipfile(folder, "-") + " | cat > '" + archive.string() + "'").c_str());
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
