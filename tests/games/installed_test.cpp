/*
 * Tests the installed-games store kept in installed.json in the data folder, the per-game
 * manifests and the lookup of one game by slug. The parametrized read cases pin down the reader's
 * accepted forms and its damage failures. Other tests check saving through a temporary file,
 * updates from many threads, failures that leave the old file in place, and what each operation
 * answers when the data folder can't be found. Every test builds on the GameLibraryTest fixture's
 * `data`, `context`, `write`, `read` and `run`.
 */
#include "games/installed.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <thread>
#include <vector>

#include "games/partial.h"
#include "library_fixture.h"

namespace pellaro::testing {
namespace {

namespace stdfs = std::filesystem;

class InstalledTest : public GameLibraryTest {
 protected:
  // Tests write raw text to this path, so they control exactly what the reader sees.
  stdfs::path installed_file() const { return data / "installed.json"; }
};

struct ReadCase {
  const char* name;
  std::string file;
  // An empty value means the read must fail with the io code and the damage prefix, not return a
  // map.
  std::optional<InstalledGames> expected;  // nothing: a damage failure
};

class InstalledReadTest : public InstalledTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(InstalledReadTest, ReadsByTheRecordRules) {
  const ReadCase& c = GetParam();
  write(installed_file(), c.file);
  auto games = read_installed_games(context);
  if (c.expected) {
    ASSERT_TRUE(games.ok()) << games.error().message;
    EXPECT_EQ(*games, *c.expected);
  } else {
    ASSERT_FALSE(games.ok());
    EXPECT_EQ(games.error().code, ErrorCode::io);
    EXPECT_TRUE(games.error().message.starts_with("A local data file is damaged: ")) << games.error().message;
  }
  // Both branches end here, so a read never rewrites or repairs the file, even when the file is
  // damaged.
  EXPECT_EQ(read(installed_file()), c.file) << "a read never changes the file";
}

// The array form ["1.2","Moon.app",42] gives this same record, so an array record maps by position
// to version, executable and size_on_disk.
const InstalledGame moon{"1.2", "Moon.app", 42};

// When a slug repeats, the later record wins, but a repeated field inside one record is damage.
// One bad record ("a" without a size) fails the whole file, even though "b" is valid. Sizes must
// be exact unsigned 64-bit integers: 18446744073709551615 is read, while 18446744073709551616, -1
// and 1.0 are all rejected. A top-level array, an empty file and a second value after the object
// are damage too.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstalledReadTest,
    ::testing::Values(
        ReadCase{"emptyObject", " {}\n", InstalledGames{}},
        ReadCase{"objectRecord", R"({"moon":{"version":"1.2","executable":"Moon.app","size_on_disk":42}})",
                 InstalledGames{{"moon", moon}}},
        ReadCase{"keysInAnyOrderUnknownSkipped",
                 R"({"moon":{"size_on_disk":42,"x":[{}],"executable":"Moon.app","version":"1.2"}})",
                 InstalledGames{{"moon", moon}}},
        ReadCase{"arrayRecord", R"({"moon":["1.2","Moon.app",42]})", InstalledGames{{"moon", moon}}},
        ReadCase{"laterSlugWins",
                 R"({"moon":["0.1","old",1],"moon":["1.2","Moon.app",42]})", InstalledGames{{"moon", moon}}},
        ReadCase{"slugsAreNotTested", R"({"Not A Slug!":["1","e",0]})",
                 InstalledGames{{"Not A Slug!", InstalledGame{"1", "e", 0}}}},
        ReadCase{"sizeAtTheTopOf64Bits", R"({"a":["1","e",18446744073709551615]})",
                 InstalledGames{{"a", InstalledGame{"1", "e", 18446744073709551615u}}}},
        ReadCase{"emptyArray", "[]", std::nullopt},
        ReadCase{"notJson", "installed", std::nullopt},
        ReadCase{"emptyFile", "", std::nullopt},
        ReadCase{"secondValue", "{} {}", std::nullopt},
        ReadCase{"missingSize", R"({"a":{"version":"1","executable":"e"},"b":["1","e",0]})", std::nullopt},
        ReadCase{"repeatedKey", R"({"a":{"version":"1","version":"2","executable":"e","size_on_disk":0}})",
                 std::nullopt},
        ReadCase{"negativeSize", R"({"a":["1","e",-1]})", std::nullopt},
        ReadCase{"fractionalSize", R"({"a":["1","e",1.0]})", std::nullopt},
        ReadCase{"sizeBeyond64Bits", R"({"a":["1","e",18446744073709551616]})", std::nullopt},
        ReadCase{"shortArray", R"({"a":["1","e"]})", std::nullopt},
        ReadCase{"recordAsText", R"({"a":"1"})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstalledTest, DamageNamesTheFirstMissingFieldAndThePosition) {
  write(installed_file(), "{\n  \"a\": {\"size_on_disk\": 1}\n}");
  auto games = read_installed_games(context);
  ASSERT_FALSE(games.ok());
  EXPECT_TRUE(games.error().message.starts_with("A local data file is damaged: missing field `version`"))
      << games.error().message;
  EXPECT_NE(games.error().message.find(" at line 2 column "), std::string::npos) << games.error().message;
}

// The command layer passes read damage through as a failed answer whose JSON error carries code
// "io" and the same message prefix.
TEST_F(InstalledTest, ArrayInPlaceOfAnObjectIsReportedByGamesInstalled) {
  write(installed_file(), "[]");
  Reply answer = run("games_installed");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.json.starts_with(R"({"code":"io","message":"A local data file is damaged: )")) << answer.json;
}

// A folder in place of the file is not reported as damage: the OS error text and number come
// through as a file-operation failure.
TEST_F(InstalledTest, FolderInPlaceOfTheFileIsAFileFailure) {
  stdfs::create_directories(installed_file());
  auto games = read_installed_games(context);
  ASSERT_FALSE(games.ok());
  EXPECT_EQ(games.error().message, "A file operation failed: Is a directory (os error 21)");
}

TEST_F(InstalledTest, GamesInstalledAnswersCompactRecords) {
  // A missing file reads as an empty map, not as an error.
  EXPECT_EQ(run("games_installed"), (Reply{true, "{}"})) << "no file means nothing is installed";
  write(installed_file(), R"({"moon": {"version": "1.2", "executable": "Moon.app", "size_on_disk": 42}})");
  // The answer is re-serialized compactly, so the spaces written in the file don't appear in it.
  EXPECT_EQ(run("games_installed"),
            (Reply{true, R"({"moon":{"version":"1.2","executable":"Moon.app","size_on_disk":42}})"}));
}

TEST_F(InstalledTest, SaveWritesPrettyJsonThroughATemporaryFile) {
  // An empty map is saved as "{}", with nothing inside the braces.
  ASSERT_TRUE(save_installed_games(context, {}).ok());
  EXPECT_EQ(read(installed_file()), "{}");

  ASSERT_TRUE(save_installed_games(context, {{"moon", moon}}).ok());
  // Saved output is indented by two spaces, with the fields in the order version, executable,
  // size_on_disk.
  EXPECT_EQ(read(installed_file()),
            "{\n  \"moon\": {\n    \"version\": \"1.2\",\n    \"executable\": \"Moon.app\",\n"
            "    \"size_on_disk\": 42\n  }\n}");
  EXPECT_FALSE(stdfs::exists(data / "installed.json.tmp"));
}

TEST_F(InstalledTest, FailedSaveLeavesTheOldFile) {
  ASSERT_TRUE(save_installed_games(context, {{"moon", moon}}).ok());
  const std::string before = read(installed_file());
  stdfs::create_directories(data / "installed.json.tmp");  // the temporary file cannot be written
  // The save stops when the temporary path can't be written, so the real file never gets a partial
  // write.
  auto saved = save_installed_games(context, {});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().code, ErrorCode::io);
  EXPECT_EQ(read(installed_file()), before);
}

// Each of the 24 threads adds 8 distinct slugs, so 192 records must survive. If two updates read
// the same old map and each wrote it back, one thread's record would be lost and the count would
// fall short.
TEST_F(InstalledTest, ConcurrentUpdatesLoseNoRecord) {
  constexpr int writers = 24;
  constexpr int records_each = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < writers; ++w) {
    // `w` is captured by value because the loop changes it while the thread runs. Everything else
    // is captured by reference and outlives the join.
    threads.emplace_back([&, w] {
      for (int r = 0; r < records_each; ++r) {
        const std::string slug = "game-" + std::to_string(w) + "-" + std::to_string(r);
        auto updated = update_installed_games(context, [&](InstalledGames& games) {
          games[slug] = InstalledGame{"1", "run.sh", static_cast<std::uint64_t>(r)};
        });
        if (!updated.ok()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  auto games = read_installed_games(context);
  ASSERT_TRUE(games.ok());
  EXPECT_EQ(games->size(), static_cast<std::size_t>(writers * records_each));
}

TEST_F(InstalledTest, UpdateStopsAtADamagedFileWithoutRunningTheChange) {
  write(installed_file(), "{oops");
  bool ran = false;
  // The update reads first, and on damage it returns before calling the change, so `ran` stays
  // false and the file keeps its bad text.
  auto updated = update_installed_games(context, [&](InstalledGames&) { ran = true; });
  ASSERT_FALSE(updated.ok());
  EXPECT_TRUE(updated.error().message.starts_with("A local data file is damaged: "));
  EXPECT_FALSE(ran);
  EXPECT_EQ(read(installed_file()), "{oops");
}

// The checks run in order: the slug's form, then the file, then the lookup. A missing file gives
// not_installed and a damaged one gives io. A found game also yields its folder,
// data/games/<slug>.
TEST_F(InstalledTest, FindInstalledGameChecksInOrder) {
  struct Case {
    std::string slug;
    std::string file;  // "" for none
    std::string code;  // "" for found
  };
  const std::vector<Case> cases = {
      {"Moon", "{oops", "invalid"},       // the slug is judged before the file is read
      {"moon", "", "not_installed"},
      {"moon", "{oops", "io"},
      {"other", R"({"moon":["1.2","Moon.app",42]})", "not_installed"},
      {"moon", R"({"moon":["1.2","Moon.app",42]})", ""},
  };
  for (const auto& c : cases) {
    // Every case starts with no file, so an empty `file` really means the file is absent.
    stdfs::remove(installed_file());
    if (!c.file.empty()) write(installed_file(), c.file);
    auto found = find_installed_game(context, c.slug);
    if (c.code.empty()) {
      ASSERT_TRUE(found.ok()) << c.slug;
      EXPECT_EQ(found->record, moon);
      EXPECT_EQ(found->folder, data / "games" / "moon");
    } else {
      ASSERT_FALSE(found.ok()) << c.slug << " " << c.file;
      EXPECT_EQ(error_code_text(found.error().code), c.code) << c.slug << " " << c.file;
    }
  }
  EXPECT_EQ(find_installed_game(context, "Moon").error().message, "Unknown game.");
  // After the loop the file still holds the last case's record, so "zzz" gets through the file
  // read and fails at the lookup.
  EXPECT_EQ(find_installed_game(context, "zzz").error().message, "This game isn't installed.");
}

TEST_F(InstalledTest, WithoutADataFolderEveryOperationAnswersInternal) {
  // Resolving the data folder fails, so each operation gets back an "internal" error carrying this
  // message.
  platform::FailingDataDir failing("No home folder");
  context.data_dir = &failing;
  const AppError expected = make_error("internal", "No home folder");
  EXPECT_EQ(read_installed_games(context).error(), expected);
  EXPECT_EQ(save_installed_games(context, {}).error(), expected);
  EXPECT_EQ(find_installed_game(context, "moon").error(), expected);
  EXPECT_EQ(write_manifest(context, "moon", Manifest{}).error(), expected);
  // A manifest read reports no error: it gives nothing instead.
  EXPECT_FALSE(read_manifest(context, "moon"));
}

TEST_F(InstalledTest, ManifestIsCompactWithPathsInByteOrder) {
  Manifest manifest;
  manifest.version = "2.0";
  // Every path gets the same pair, whose second number, 4294967295, is the largest unsigned 32-bit
  // value.
  for (const char* path : {"a0", "b", "a/b", "Z", "a", "é"}) manifest.files[path] = {7, 4294967295u};
  ASSERT_TRUE(write_manifest(context, "moon", manifest).ok());
  // Paths come out in byte order: "Z" sorts before "a", "a/b" before "a0" because '/' is below
  // '0', and the non-ASCII name comes last.
  EXPECT_EQ(read(data / "manifests" / "moon.json"),
            R"({"version":"2.0","files":{"Z":[7,4294967295],"a":[7,4294967295],"a/b":[7,4294967295],)"
            R"("a0":[7,4294967295],"b":[7,4294967295],"é":[7,4294967295]}})");
  EXPECT_EQ(read_manifest(context, "moon"), manifest);

  // The links that were never made follow, only when there are any.
  manifest.files = {{"out", {5, 9}}};
  // With no refused link, the earlier output above has no refused_links key at all.
  manifest.refused_links = {{"out", "/etc"}};
  ASSERT_TRUE(write_manifest(context, "moon", manifest).ok());
  EXPECT_EQ(read(data / "manifests" / "moon.json"),
            R"({"version":"2.0","files":{"out":[5,9]},"refused_links":{"out":"/etc"}})");
  EXPECT_EQ(read_manifest(context, "moon"), manifest);
}

// Lets this process write files only up to `bytes` long (later writes fail with EFBIG) while it
// lives: a write cut short midway, as by a crash or a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which by default ends the whole test process.
    // Ignoring it makes the oversized write fail with an error instead.
    saved_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Both the limit and the handler are restored, so the limit holds only inside the scope that
  // holds this object.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  // This has the plain handler-pointer type that std::signal returns and accepts.
  void (*saved_signal_)(int) = SIG_DFL;
};

// The manifest and the partial download's record are replaced whole: a rewrite that breaks off
// after a few bytes leaves the previous record as it was.
TEST_F(InstalledTest, ARewriteCutShortKeepsThePreviousRecord) {
  // The staging folder in which write_partial_download keeps download.json.
  const auto staging = data / "games" / ".moon.download";
  stdfs::create_directories(staging);
  // Aggregate order: version, files, refused_links.
  Manifest manifest{"1.0", {{"run.sh", {18, 7}}}, {}};
  struct Case {
    const char* name;
    stdfs::path file;
    std::function<Result<void>()> rewrite;
  };
  const std::vector<Case> cases = {
      {"manifest", data / "manifests" / "moon.json",
       [&] { return write_manifest(context, "moon", Manifest{"2.0", manifest.files, {}}); }},
      {"download.json", staging / "download.json",
       [&] { return write_partial_download(staging, {"2.0", std::nullopt, 5000, true}); }},
  };
  ASSERT_TRUE(write_manifest(context, "moon", manifest).ok());
  // These first writes run without a limit and set the previous records that the cut-short
  // rewrites must keep.
  ASSERT_TRUE(write_partial_download(staging, {"1.0", "ab", 4000, false}).ok());
  for (const auto& c : cases) {
    const std::string before = read(c.file);
    Result<void> rewritten;
    {
      // Four bytes is shorter than either new record, so each rewrite stops partway and must
      // report failure. An unchanged file shows the old one is only replaced once the new one is
      // complete.
      FileSizeLimit limit(4);
      rewritten = c.rewrite();
    }
    EXPECT_FALSE(rewritten.ok()) << c.name;
    EXPECT_EQ(read(c.file), before) << c.name;
  }
  EXPECT_EQ(read_manifest(context, "moon"), manifest);
  EXPECT_EQ(read_partial_download(staging), (PartialDownload{"1.0", "ab", 4000, false}));
}

TEST_F(InstalledTest, ManifestReadingGivesNothingOnAnyFault) {
  struct Case {
    std::string file;
    bool readable;
  };
  // Accepted forms: keys in any order with unknown keys skipped, and an array form [version,
  // files]. Rejected: a missing `files`, a second number above 4294967295, a three-number entry
  // and a repeated `version` key.
  const std::vector<Case> cases = {
      {R"({"files":{"a":[1,2]},"x":0,"version":"1"})", true},
      {R"(["1",{"a":[1,2],"a":[3,4]}])", true},
      {"not json", false},
      {R"({"version":"1"})", false},
      {R"({"version":"1","files":{"a":[1,4294967296]}})", false},
      {R"({"version":"1","files":{"a":[1,2,3]}})", false},
      {R"({"version":"1","version":"1","files":{}})", false},
  };
  for (const auto& c : cases) {
    write(data / "manifests" / "moon.json", c.file);
    EXPECT_EQ(read_manifest(context, "moon").has_value(), c.readable) << c.file;
  }
  // The comma operator writes the array-form text first and then reads it.
  auto later_pair = (write(data / "manifests" / "moon.json", cases[1].file), read_manifest(context, "moon"));
  ASSERT_TRUE(later_pair);
  // The repeated path "a" keeps its later pair, 3 and 4.
  EXPECT_EQ(later_pair->files.at("a"), (std::pair<std::uint64_t, std::uint32_t>{3, 4}));
  // A manifest that was never written reads as nothing.
  EXPECT_FALSE(read_manifest(context, "absent"));
}

}  // namespace
}  // namespace pellaro::testing
