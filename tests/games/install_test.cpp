#include "install/install.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <future>

#include "core/sha256.h"
#include "games/install_build.h"
#include "games/installed.h"
#include "games/launch.h"
#include "games/library.h"
#include "library_fixture.h"
#include "platform/paths.h"
#include "support/small_disk.h"
#include "support/test_bytes.h"
#include "zip/zip_writer.h"

namespace pellaro::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using zip_writer::unix_file;
using zip_writer::unix_folder;

const std::string script = "#!/bin/sh\necho moon\n";
const std::string level = "level one";

// The usual layout of a packed game: one top folder, plus what archivers add beside it.
std::string wrapped_archive(std::vector<zip_writer::Entry> extra = {}) {
  std::vector<zip_writer::Entry> entries = {
      unix_folder("Moon/"), unix_file("Moon/run.sh", script, 0644), unix_file("Moon/levels/1.txt", level),
      unix_file("__MACOSX/Moon/._run.sh", "resource fork"), unix_file(".DS_Store", "finder")};
  for (auto& entry : extra) entries.push_back(std::move(entry));
  return zip_writer::make_zip(entries);
}

class InstallTest : public GameLibraryTest {
 protected:
  InstallTest() {
    use_service(service);
    sign_in("tok-1");
  }

  // Puts "moon" in the catalogue with a build of `archive`, served at /files/moon.zip unless the
  // test scripts the answers itself.
  void offer(const std::string& archive, bool serve = true, std::optional<std::string> digest = {}) {
    Build build{"2.0", "/files/moon.zip", archive.size(), digest.value_or(sha256_hex(archive)), "run.sh"};
    catalogue_moon(build);
    if (serve) service.serve("/files/moon.zip", archive);
  }

  void catalogue_moon(std::optional<Build> build) {
    Game game;
    game.slug = "moon";
    game.name = "Moon";
    game.build = std::move(build);
    library.replace_catalogue(Catalogue{{"moon", game}});
  }

  Reply install() { return run("game_install", R"({"slug":"moon"})"); }

  stdfs::path games() const { return data / "games"; }
  bool staging_exists() const { return stdfs::exists(games() / ".moon.download"); }

  TestService service;
};

TEST_F(InstallTest, InstallsAWrappedArchiveAndRecordsIt) {
  const auto archive = wrapped_archive();
  offer(archive);
  stdfs::create_directories(games() / ".moon.patch");

  auto answer = install();
  const std::uint64_t unpacked = script.size() + level.size() + 13 + 6;  // the skipped entries count too
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, serialize_installed_game({"2.0", "run.sh", unpacked}));

  EXPECT_EQ(read(games() / "moon" / "run.sh"), script);
  EXPECT_EQ(read(games() / "moon" / "levels" / "1.txt"), level);
  EXPECT_FALSE(stdfs::exists(games() / "moon" / "Moon"));
  struct stat info {};
  ASSERT_EQ(::stat((games() / "moon" / "run.sh").c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);

  auto records = read_installed_games(context);
  ASSERT_TRUE(records.ok());
  EXPECT_EQ(records->at("moon"), (InstalledGame{"2.0", "run.sh", unpacked}));
  auto manifest = read_manifest(context, "moon");
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->version, "2.0");
  std::vector<std::string> paths;
  for (const auto& [path, size_and_crc] : manifest->files) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"levels/1.txt", "run.sh"}));

  EXPECT_FALSE(staging_exists());
  EXPECT_FALSE(stdfs::exists(games() / ".moon.patch"));
  EXPECT_EQ(library.find_job("moon"), nullptr);
}

TEST_F(InstallTest, ReplacesAnEarlierInstallationWholeWhenTheServerSendsNoParts) {
  write(games() / "moon" / "old.txt", "old");
  ASSERT_TRUE(update_installed_games(context, [](InstalledGames& g) { g["moon"] = {"1.0", "run.sh", 3}; }).ok());
  const auto archive = wrapped_archive();
  offer(archive, false);
  RangeFaults whole;
  whole.ignore_range = true;
  service.serve("/files/moon.zip", archive, whole);

  auto answer = install();
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_FALSE(stdfs::exists(games() / "moon" / "old.txt"));
  EXPECT_EQ(read_installed_games(context)->at("moon").version, "2.0");
  // The file-by-file update asked for the archive's tail, then the same call downloaded it whole.
  auto requests = service.requests_to("/files/moon.zip");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=-65557");
  EXPECT_EQ(requests[1].header("Range"), std::nullopt);
}

TEST_F(InstallTest, UnavailableGamesRegisterNoJob) {
  const auto expected = error_json("not_available", "This game isn't available for your computer yet.");
  EXPECT_EQ(install(), (Reply{false, expected}));  // before any catalogue

  catalogue_moon(std::nullopt);
  EXPECT_EQ(install(), (Reply{false, expected}));
  EXPECT_EQ(library.find_job("moon"), nullptr);
}

TEST_F(InstallTest, StagingIsRemovedOrKeptByOutcome) {
  struct Case {
    const char* name;
    std::string archive;
    std::optional<std::string> digest;
    std::optional<Answer> answer;  // one scripted answer before the honest ones
    std::string code;
    bool staging_kept;
  };
  const auto good = wrapped_archive();
  const std::vector<Case> cases = {
      {"wrong SHA-256", good, sha256_hex("other"), std::nullopt, "corrupted", false},
      {"program missing beside a second visible entry", wrapped_archive({unix_file("README", "read me")}),
       std::nullopt, std::nullopt, "bad_build", false},
      {"not a ZIP archive", "plain text, no archive", std::nullopt, std::nullopt, "corrupted", false},
      {"cut connection", good, std::nullopt, Answer::bytes(200, good).cut_after(100), "bad_response", true},
      {"service failure", good, std::nullopt, Answer::text(503, "down"), "download_failed", true},
      {"refused download", good, std::nullopt, Answer::text(401, "no"), "session_expired", true},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(games());
    sign_in("tok-1");
    if (c.answer) service.enqueue("GET", "/files/moon.zip", *c.answer);
    offer(c.archive, true, c.digest);
    auto answer = install();
    ASSERT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(nlohmann::json::parse(answer.json)["code"], c.code) << c.name;
    EXPECT_EQ(staging_exists(), c.staging_kept) << c.name;
    EXPECT_FALSE(stdfs::exists(games() / "moon")) << c.name;
    EXPECT_EQ(library.find_job("moon"), nullptr) << c.name;
  }
}

TEST_F(InstallTest, ASecondInstallIsBusyAndCancelDiscardsTheDownload) {
  const auto archive = wrapped_archive();
  offer(archive, false);
  service.enqueue("GET", "/files/moon.zip", Answer::bytes(200, archive).stall_after(50));
  service.serve("/files/moon.zip", archive);

  auto first = shell.invoke("game_install", R"({"slug":"moon"})");
  ASSERT_TRUE(service.wait_for_stalls(1, 20s));
  EXPECT_EQ(install(), (Reply{false, error_json("busy", "This game is already being installed.")}));

  EXPECT_EQ(run("game_cancel", R"({"slug":"moon"})"), (Reply{true, "null"}));
  // The staging folder is gone by the time the job leaves the table, so that a new install
  // registered at that moment cannot have its download removed by this job's clean-up.
  ASSERT_TRUE(eventually([&] { return library.find_job("moon") == nullptr; }));
  EXPECT_FALSE(staging_exists());
  auto cancelled = shell.wait_answer(first, 20s);
  service.release_stalls();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*cancelled, (Reply{false, error_json("cancelled", "Download cancelled.")}));
  EXPECT_FALSE(staging_exists());
  EXPECT_EQ(library.find_job("moon"), nullptr);

  auto again = install();
  EXPECT_TRUE(again.ok) << again.json;
}

// A task pool of one worker, taken by a gate until release(): work handed to the pool meanwhile
// waits in its queue, so a command that waits for its blocking work halts right before it.
class HeldPool {
 public:
  HeldPool() {
    pool.spawn([opened = gate_.get_future().share()] { opened.wait(); });
  }
  ~HeldPool() { release(); }
  void release() {
    if (!released_) gate_.set_value();
    released_ = true;
  }

  TaskRunner pool{{1, std::chrono::seconds(10)}};

 private:
  std::promise<void> gate_;
  bool released_ = false;
};

// Runs `finish` when the scope ends, however it ends (a failed ASSERT returns early).
template <class F>
struct AtScopeEnd {
  F finish;
  ~AtScopeEnd() { finish(); }
};
template <class F>
AtScopeEnd(F) -> AtScopeEnd<F>;

// A removal holds the game from its check for a job to the end of its file work: an install that
// starts in between answers busy instead of having its fresh staging folder removed, and once
// the removal is over the game installs normally.
TEST_F(InstallTest, AnInstallDuringARemovalIsBusy) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<Result<void>()> remove;
  };
  const auto archive = wrapped_archive();
  const std::vector<Case> cases = {
      {"discarding a kept download",
       [&] { write(games() / ".moon.download" / "download.json", R"({"version":"1.0","paused":true})"); },
       [&] { return cancel_game(context, library, "moon"); }},
      {"uninstalling", [&] { ASSERT_TRUE(install().ok); }, [&] { return game_uninstall(context, library, "moon"); }},
  };
  offer(archive);
  for (const auto& c : cases) {
    stdfs::remove_all(data);
    context.tasks = &tasks;
    c.prepare();
    HeldPool held;
    std::future<Result<void>> removal;
    std::future<Result<InstalledGame>> during;
    // However the round ends, the held work goes on and is waited for, so that a broken
    // reservation fails the test instead of leaving it waiting on the held pool for good.
    const AtScopeEnd finish{[&] {
      held.release();
      if (during.valid()) during.wait();
      if (removal.valid()) removal.wait();
      context.tasks = &tasks;
    }};
    context.tasks = &held.pool;
    removal = std::async(std::launch::async, c.remove);
    ASSERT_TRUE(eventually([&] { return library.find_job("moon") != nullptr; })) << c.name;

    // An install that is let through runs into the held pool: past the limit it counts as let
    // through (the limit only ends a test whose fault would otherwise hang it).
    during = std::async(std::launch::async, [&] { return game_install(context, library, "moon"); });
    ASSERT_EQ(during.wait_for(20s), std::future_status::ready) << c.name << ": the install was not refused";
    auto refused = during.get();
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error(), make_error("busy", "This game is already being installed.")) << c.name;

    held.release();
    auto removed = removal.get();
    EXPECT_TRUE(removed.ok()) << c.name;
    EXPECT_EQ(library.find_job("moon"), nullptr) << c.name;
    context.tasks = &tasks;
    auto after = install();
    EXPECT_TRUE(after.ok) << c.name << ": " << after.json;
    EXPECT_EQ(read(games() / "moon" / "run.sh"), script) << c.name;
  }
}

// Every path under `folder`, relative to it.
std::vector<std::string> listing(const stdfs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder))
    found.push_back(entry.path().lexically_relative(folder).string());
  std::sort(found.begin(), found.end());
  return found;
}

// A disk that fills up must not stay full of files no one can see: an unpacking that runs out of
// space is removed at once and a record that cannot be written leaves no temporary file, while
// the downloaded archive stays. Once there is room again the install goes through, also when an
// interrupted install left its unpacked files behind on a full disk.
TEST_F(InstallTest, AFullDiskKeepsOnlyTheArchiveAndTheNextInstallGoesThrough) {
  constexpr std::size_t disk_size = 2 << 20;
  const std::string level_data = noise(600 * 1024);
  // Stored, not deflated: unpacking needs as much room as the archive itself.
  const auto archive = zip_writer::make_zip(
      {unix_folder("Moon/"), unix_file("Moon/run.sh", script, 0755), unix_file("Moon/level.bin", level_data, 0644, 0)});
  const std::string no_space = "A file operation failed: No space left on device (os error 28)";
  const std::string kept_record =
      R"({"version":"2.0","sha256":")" + sha256_hex(archive) + R"(","size":)" + std::to_string(archive.size()) + R"(,"paused":false})";
  struct Case {
    const char* name;
    // Fills the disk that holds the data folder, with the file `filler` among others.
    std::function<void(const stdfs::path& data, const stdfs::path& filler)> fill;
    bool fails_until_freed;  // answers "no space" until the filler is removed
    std::vector<std::string> staged_after_failure;
    std::size_t archive_requests;
  };
  const std::vector<Case> cases = {
      {"room for the archive, not for its files",
       [&](const stdfs::path&, const stdfs::path& filler) { fill_disk(filler, disk_size - archive.size() - 300 * 1024); },
       true, {"build.zip", "download.json"}, 1},
      {"no room for the download's record",
       [&](const stdfs::path&, const stdfs::path& filler) { fill_disk(filler); },
       true, {"build.zip"}, 1},
      {"an interrupted install's files fill the disk",
       [&](const stdfs::path& data, const stdfs::path& filler) {
         const auto staging = data / "games" / ".moon.download";
         write(staging / "build.zip", archive);
         write(staging / "download.json", kept_record);
         stdfs::create_directories(staging / "files" / "Moon");
         fill_disk(filler, 64 * 1024);
         fill_disk(staging / "files" / "Moon" / "level.bin");
       },
       false, {}, 0},
  };
  offer(archive);
  int round = 0;
  for (const auto& c : cases) {
    const stdfs::path mount_point = root / ("disk-" + std::to_string(++round));
    stdfs::create_directories(mount_point);
    SmallDisk disk(mount_point, disk_size);
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    const stdfs::path data = disk.path() / "data";
    platform::FixedDataDir resolver(data);
    context.data_dir = &resolver;
    stdfs::create_directories(data);
    const stdfs::path filler = disk.path() / "filler";
    const std::size_t requests_before = service.requests_to("/files/moon.zip").size();
    c.fill(data, filler);
    const stdfs::path staging = data / "games" / ".moon.download";

    if (c.fails_until_freed) {
      EXPECT_EQ(install(), (Reply{false, error_json("io", no_space)})) << c.name;
      EXPECT_EQ(listing(staging), c.staged_after_failure) << c.name;
      EXPECT_FALSE(stdfs::exists(data / "installed.json.tmp")) << c.name;
      stdfs::remove(filler);
    }
    auto answer = install();
    EXPECT_TRUE(answer.ok) << c.name << ": " << answer.json;
    EXPECT_TRUE(read(data / "games" / "moon" / "level.bin") == level_data) << c.name;
    EXPECT_FALSE(stdfs::exists(staging)) << c.name;
    EXPECT_EQ(service.requests_to("/files/moon.zip").size() - requests_before, c.archive_requests) << c.name;
    context.data_dir = data_dir.get();
  }
}

}  // namespace
}  // namespace pellaro::testing
