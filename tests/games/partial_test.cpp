/*
 * Tests the record and the archive kept in the hidden .<slug>.download folder when a game download
 * is interrupted. write_partial_download and read_partial_download store and parse download.json,
 * same_partial_download compares two records, and hash_partial_archive rehashes build.zip.
 * prepare_partial_download combines them: it resumes from the kept bytes when the stored record
 * matches the expected one, and otherwise resets the folder to an empty archive.
 */
#include "games/partial.h"

#include <gtest/gtest.h>

#include "lib/job.h"
#include "library_fixture.h"

namespace pellaro::testing {
namespace {

namespace stdfs = std::filesystem;

class PartialTest : public GameLibraryTest {
 protected:
  stdfs::path folder() const { return data / "games" / ".moon.download"; }
  stdfs::path archive() const { return folder() / "build.zip"; }
};

TEST_F(PartialTest, FolderSitsInTheGamesFolder) {
  // The slug is wrapped as .<slug>.download inside data/games. A data folder that cannot be
  // resolved comes back as an internal error carrying the resolver's message.
  EXPECT_EQ(*partial_download_dir(context, "moon-run"), data / "games" / ".moon-run.download");
  platform::FailingDataDir failing("No home folder");
  context.data_dir = &failing;
  EXPECT_EQ(partial_download_dir(context, "moon").error(), make_error("internal", "No home folder"));
}

TEST_F(PartialTest, RecordIsWrittenCompactInFieldOrder) {
  stdfs::create_directories(folder());
  // The output is compact, with keys in field order and null for an absent value. The folder must
  // already exist.
  ASSERT_TRUE(write_partial_download(folder(), {"1.2.0", std::nullopt, 1000, true}).ok());
  EXPECT_EQ(read(folder() / "download.json"), R"({"version":"1.2.0","sha256":null,"size":1000,"paused":true})");
  EXPECT_EQ(read_partial_download(folder()), (PartialDownload{"1.2.0", std::nullopt, 1000, true}));
}

TEST_F(PartialTest, WritingIntoAMissingFolderIsAFileFailure) {
  auto written = write_partial_download(folder(), {"1", std::nullopt, std::nullopt, false});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message, "A file operation failed: No such file or directory (os error 2)");
}

TEST_F(PartialTest, ReadingRules) {
  struct Case {
    std::string file;
    std::optional<PartialDownload> expected;
  };
  // Accepted: version and paused alone, keys in any order with unknown keys ignored, and a
  // four-element array in field order. Rejected: a missing paused, trailing text or a second
  // value, 0 for a boolean, a negative size, a repeated key, and arrays that are too short.
  const std::vector<Case> cases = {
      {R"({"version":"1","paused":false})", PartialDownload{"1", std::nullopt, std::nullopt, false}},
      {R"({"paused":true,"zz":{},"size":5,"sha256":"AB","version":"1"})", PartialDownload{"1", "AB", 5, true}},
      {R"(["1",null,null,true])", PartialDownload{"1", std::nullopt, std::nullopt, true}},
      {R"({"version":"1"})", std::nullopt},                        // paused is required
      {R"({"version":"1","paused":false} {})", std::nullopt},      // a second value
      {R"({"version":"1","paused":false}x)", std::nullopt},
      {R"({"version":"1","paused":0})", std::nullopt},
      {R"({"version":"1","paused":false,"size":-1})", std::nullopt},
      {R"({"version":"1","version":"1","paused":false})", std::nullopt},
      {R"(["1",null,null])", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    write(folder() / "download.json", c.file);
    EXPECT_EQ(read_partial_download(folder()), c.expected) << c.file;
  }
  // A missing download.json and a directory in its place both read as no record, not as an error.
  stdfs::remove(folder() / "download.json");
  EXPECT_EQ(read_partial_download(folder()), std::nullopt);
  stdfs::create_directory(folder() / "download.json");
  EXPECT_EQ(read_partial_download(folder()), std::nullopt);
}

TEST_F(PartialTest, SameRecordComparesEveryFieldExactly) {
  // Each variant changes one field, so letter case in sha256, a missing value and paused all count
  // as differences.
  const PartialDownload base{"1", "ab", 10, false};
  EXPECT_TRUE(same_partial_download(base, base));
  for (const PartialDownload& other : {PartialDownload{"1 ", "ab", 10, false}, PartialDownload{"1", "AB", 10, false},
                                       PartialDownload{"1", std::nullopt, 10, false},
                                       PartialDownload{"1", "ab", std::nullopt, false},
                                       PartialDownload{"1", "ab", 11, false}, PartialDownload{"1", "ab", 10, true}})
    EXPECT_FALSE(same_partial_download(base, other)) << json::write_compact(other);
}

TEST_F(PartialTest, HashingRereadsTheKeptBytes) {
  // 3 MiB plus 5 bytes gives 3145733 bytes, which is no round buffer multiple. The count and the
  // digest must both match hashing the whole string at once.
  std::string kept(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = static_cast<char>(i * 7);
  write(archive(), kept);
  auto hash = hash_partial_archive(archive());
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(hash->bytes, kept.size());
  Sha256 whole;
  whole.update(kept);
  EXPECT_EQ(hash->state.hex_digest(), whole.hex_digest());

  auto missing = hash_partial_archive(folder() / "absent.zip");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "A file operation failed: No such file or directory (os error 2)");
}

TEST_F(PartialTest, Sha256OfKnownText) {
  Sha256 empty;
  EXPECT_EQ(empty.hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 abc;
  abc.update("ab");
  abc.update("c");
  EXPECT_EQ(abc.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(PartialTest, MatchingRecordResumesAndKeepsThePause) {
  const std::string kept(3 * 1024 * 1024, 'k');
  write(archive(), kept);
  // This record differs from the expected one only in paused, yet the download resumes. So paused
  // is left out of the resume check, and its stored value is copied onto the job.
  write(folder() / "download.json", R"({"version":"2","sha256":"ab","size":9000000,"paused":true})");
  GameJob job;
  auto resumed = prepare_partial_download(context, folder(), archive(), {"2", "ab", 9000000, false}, job);
  ASSERT_TRUE(resumed.ok()) << resumed.error().message;
  // The offset is the kept length, 3 * 1024 * 1024 = 3145728, and the returned hash state already
  // covers those bytes.
  EXPECT_EQ(resumed->bytes, 3145728u);
  Sha256 expected;
  expected.update(kept);
  EXPECT_EQ(resumed->state.hex_digest(), expected.hex_digest());
  EXPECT_TRUE(job.is_paused());
  EXPECT_EQ(read(archive()), kept);
}

TEST_F(PartialTest, AnyDifferenceStartsFresh) {
  const PartialDownload expected{"2", "ab", 100, false};
  struct Case {
    const char* what;
    std::optional<std::string> record;  // nothing: no download.json
    bool with_archive;
  };
  // Each case breaks one resume condition. Every one must end with an empty build.zip, offset 0,
  // the digest of no input, an unpaused job, and no download.json or files left behind.
  const std::vector<Case> cases = {
      {"sha256 in other letter case", R"({"version":"2","sha256":"AB","size":100,"paused":false})", true},
      {"other version", R"({"version":"3","sha256":"ab","size":100,"paused":false})", true},
      {"size unknown", R"({"version":"2","sha256":"ab","size":null,"paused":false})", true},
      {"no build.zip", R"({"version":"2","sha256":"ab","size":100,"paused":false})", false},
      {"no record", std::nullopt, true},
      {"damaged record", "{", true},
  };
  for (const auto& c : cases) {
    // The files subfolder is planted so that a reset can be seen to remove it.
    stdfs::remove_all(folder());
    stdfs::create_directories(folder() / "files");
    if (c.record) write(folder() / "download.json", *c.record);
    if (c.with_archive) write(archive(), "old bytes");
    GameJob job;
    auto fresh = prepare_partial_download(context, folder(), archive(), expected, job);
    ASSERT_TRUE(fresh.ok()) << c.what;
    EXPECT_EQ(fresh->bytes, 0u) << c.what;
    EXPECT_EQ(fresh->state.hex_digest(), Sha256().hex_digest()) << c.what;
    EXPECT_FALSE(job.is_paused()) << c.what;
    EXPECT_TRUE(stdfs::exists(archive())) << c.what;
    EXPECT_EQ(stdfs::file_size(archive()), 0u) << c.what;
    EXPECT_FALSE(stdfs::exists(folder() / "download.json")) << c.what << ": the folder is made anew";
    EXPECT_FALSE(stdfs::exists(folder() / "files")) << c.what;
  }
}

// No games folder exists yet, so the fresh start creates the missing parents itself.
TEST_F(PartialTest, FreshStartCreatesTheGamesFolder) {
  GameJob job;
  auto fresh = prepare_partial_download(context, folder(), archive(), {"1", std::nullopt, std::nullopt, false}, job);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(stdfs::is_regular_file(archive()));
}

TEST_F(PartialTest, UnreadableKeptArchiveFailsTheResume) {
  // A directory named build.zip makes rehashing fail. A failed resume returns that error and keeps
  // download.json.
  stdfs::create_directories(archive());  // a folder where the bytes should be
  write(folder() / "download.json", R"({"version":"1","paused":false})");
  GameJob job;
  auto resumed = prepare_partial_download(context, folder(), archive(), {"1", std::nullopt, std::nullopt, false}, job);
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error().message, "A file operation failed: Is a directory (os error 21)");
  EXPECT_TRUE(stdfs::exists(folder() / "download.json")) << "the folder stays";
}

}  // namespace
}  // namespace pellaro::testing
