/*
 * Tests downloads_pending, which scans the games folder for partial-download folders and answers
 * an object keyed by slug. Each entry gives the record's version, the length of build.zip as
 * downloaded, the record's size as total, and the paused flag. Badly named folders, folders with
 * missing or unreadable records, and games with a registered job are skipped. The scan creates and
 * changes nothing.
 */
#include "games/pending.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "library_fixture.h"

namespace pellaro::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view readable_record = R"({"version":"1.0","sha256":null,"size":null,"paused":true})";

class PendingTest : public GameLibraryTest {
 protected:
  stdfs::path games() const { return data / "games"; }

  void folder_with_record(const std::string& name, std::string_view record = readable_record) {
    write(games() / name / "download.json", std::string(record));
  }

  // Fails the test on an error answer, then parses the reply so that keys can be checked in any
  // order.
  nlohmann::json pending() {
    Reply answer = run("downloads_pending");
    EXPECT_TRUE(answer.ok) << answer.json;
    return nlohmann::json::parse(answer.json);
  }
};

TEST_F(PendingTest, NoGamesFolderAnswersAnEmptyObject) {
  EXPECT_EQ(run("downloads_pending"), (Reply{true, "{}"}));
  EXPECT_FALSE(stdfs::exists(games())) << "nothing is created";
}

// With no build.zip, downloaded is 0, and a null size becomes a null total.
TEST_F(PendingTest, PausedFolderWithoutArchiveAnswersZeroBytes) {
  folder_with_record(".moon.download");
  EXPECT_EQ(run("downloads_pending"),
            (Reply{true, R"({"moon":{"version":"1.0","downloaded":0,"total":null,"paused":true}})"}));
}

TEST_F(PendingTest, DownloadedIsTheArchiveLength) {
  // Downloaded is the archive's real length, 1234, while the record's size, 5000, is reported as
  // total.
  folder_with_record(".moon.download", R"(["2.1","ab",5000,false])");
  write(games() / ".moon.download" / "build.zip", std::string(1234, 'x'));
  EXPECT_EQ(run("downloads_pending"),
            (Reply{true, R"({"moon":{"version":"2.1","downloaded":1234,"total":5000,"paused":false}})"}));
}

TEST_F(PendingTest, ListsOnlyWellNamedFoldersWithReadableRecords) {
  const std::string slug40(40, 'a');
  const std::string slug41(41, 'a');
  struct Entry {
    std::string name;
    bool listed;
  };
  // Accepted slugs are 1 to 40 bytes long and use lower-case letters, digits, underscore and
  // hyphen. The rejected names test length, letter case, non-ASCII bytes, and the prefix and
  // suffix.
  const std::vector<Entry> entries = {
      {".a.download", true},
      {"." + slug40 + ".download", true},
      {".under_score-9.download", true},
      {"..download", false},                 // empty slug
      {".Moon.download", false},             // upper case
      {"." + slug41 + ".download", false},   // 41 bytes
      {"moon.download", false},              // no leading "."
      {".moon.download.old", false},
      {".moon.patch", false},                // the update engine's staging folder
      {"moon", false},                       // the installed game
      {".m\xc3\xa9.download", false},        // not ASCII
  };
  for (const auto& entry : entries) folder_with_record(entry.name);
  // A plain file with a good name has no readable record; so does a folder with a broken one.
  write(games() / ".plain.download", std::string(readable_record));
  folder_with_record(".broken.download", "{not json");
  stdfs::create_directories(games() / ".empty.download");

  nlohmann::json answer = pending();
  std::set<std::string> listed;
  for (const auto& [slug, value] : answer.items()) listed.insert(slug);
  std::set<std::string> expected;
  for (const auto& entry : entries)
    if (entry.listed) expected.insert(entry.name.substr(1, entry.name.size() - 10));
  EXPECT_EQ(listed, expected);
  EXPECT_TRUE(stdfs::exists(games() / ".broken.download" / "download.json")) << "nothing is repaired or removed";
}

TEST_F(PendingTest, GamesWithARunningJobAreLeftOut) {
  folder_with_record(".moon.download");
  folder_with_record(".star.download");
  JobRegistration running(library, "moon");
  ASSERT_TRUE(running);
  nlohmann::json answer = pending();
  EXPECT_FALSE(answer.contains("moon"));
  EXPECT_TRUE(answer.contains("star"));
}

// An unresolvable data folder makes the whole answer an internal error, not an empty object.
TEST_F(PendingTest, WithoutADataFolderAnswersInternal) {
  platform::FailingDataDir failing("No home folder");
  context.data_dir = &failing;
  EXPECT_EQ(run("downloads_pending"), (Reply{false, error_json("internal", "No home folder")}));
}

}  // namespace
}  // namespace pellaro::testing
