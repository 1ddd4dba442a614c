/*
 * Tests the download-limit settings. settings_set_download_limit accepts 0 to 10000 Mbps and
 * writes pretty JSON to settings.json in the data folder. Only after that write succeeds does it
 * set the Throttle, while load_settings, settings_get and apply_saved_limit read the file back.
 * Each test gets a fresh temporary root whose data folder does not exist yet, and the fixture
 * deletes the whole root afterwards. Throttle rates are checked as Mbps times 125000 bytes per
 * second. Every failure leaves the limit already in force.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/fs.h"

namespace pellaro {
namespace {

namespace stdfs = std::filesystem;

// The data folder is a fresh temporary folder; `data` resolves to a folder inside it that does
// not exist yet, as on a first start.
stdfs::path make_temporary_folder() {
  // mkdtemp replaces the trailing XXXXXX in the string's own buffer, so pattern becomes the
  // created folder's path and is returned as it is.
  std::string pattern = (stdfs::temp_directory_path() / "pellaro-settings-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

class SettingsTest : public testing::Test {
 protected:
  // Removes the whole temporary root, whatever the test left in it.
  ~SettingsTest() override { stdfs::remove_all(root_); }

  stdfs::path file() const { return data_folder() / "settings.json"; }
  stdfs::path data_folder() const { return root_ / "Application Support" / "com.pellaro.launcher"; }
  void write_settings_file(std::string_view bytes) {
    ASSERT_TRUE(fs::create_folders(data_folder()).ok());
    ASSERT_TRUE(fs::write_file(file(), bytes).ok());
  }
  std::string file_bytes() const { return fs::read_file(file()).value(); }

  // root_ is declared before data so it is initialised first: data's initialiser calls
  // data_folder(), which reads root_. Reordering these members would build data from an empty
  // root.
  const stdfs::path root_ = make_temporary_folder();
  platform::FixedDataDir data{data_folder()};
  Throttle throttle;
};

TEST_F(SettingsTest, PathIsSettingsJsonInTheDataFolder) {
  EXPECT_EQ(settings_path(data).value(), file());
}

// The file holds two-space-indented JSON with no trailing newline: 29 bytes of fixed text plus the
// digits, so 10000 gives 34. The throttle then runs at 10000 × 125000 = 1,250,000,000 bytes per
// second, and the answer serialises without spaces.
TEST_F(SettingsTest, SetWritesTheExactPrettyBytesAndThenAppliesTheLimit) {
  auto answer = settings_set_download_limit(data, throttle, 10000);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->download_limit_mbps, 10000u);
  EXPECT_EQ(file_bytes(), "{\n  \"download_limit_mbps\": 10000\n}");
  EXPECT_EQ(file_bytes().size(), 29u + 5u);
  EXPECT_EQ(throttle.bytes_per_second(), 10000u * 125000u);
  EXPECT_EQ(json::write_compact(*answer), R"({"download_limit_mbps":10000})");
}

// Zero is stored like any other value and sets the throttle to 0; the file is 29 + 1 = 30 bytes.
TEST_F(SettingsTest, ZeroIsSavedAndMeansUnlimited) {
  ASSERT_TRUE(settings_set_download_limit(data, throttle, 40).ok());
  ASSERT_TRUE(settings_set_download_limit(data, throttle, 0).ok());
  EXPECT_EQ(file_bytes(), "{\n  \"download_limit_mbps\": 0\n}");
  EXPECT_EQ(file_bytes().size(), 29u + 1u);
  EXPECT_EQ(throttle.bytes_per_second(), 0u);
  EXPECT_EQ(settings_get(data).download_limit_mbps, 0u);
}

// 10001 is the first value refused. The file keeps its earlier bytes and the throttle stays at 7 ×
// 125000 = 875000 bytes per second.
TEST_F(SettingsTest, AboveTenThousandIsRefusedAndTouchesNothing) {
  ASSERT_TRUE(settings_set_download_limit(data, throttle, 7).ok());
  const std::string before = file_bytes();
  auto refused = settings_set_download_limit(data, throttle, 10001);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), make_error("invalid", "Choose a limit up to 10000 Mbps."));
  EXPECT_EQ(file_bytes(), before);
  EXPECT_EQ(throttle.bytes_per_second(), 7u * 125000u);
}

TEST_F(SettingsTest, RefusalWritesNoFileWhenThereWasNone) {
  // The largest uint32 value is refused before any folder is made, so the range check comes before
  // touching the disk.
  ASSERT_FALSE(settings_set_download_limit(data, throttle, 4294967295u).ok());
  EXPECT_FALSE(stdfs::exists(data_folder()));
}

TEST_F(SettingsTest, FailedWriteKeepsTheLimitInForce) {
  ASSERT_TRUE(settings_set_download_limit(data, throttle, 3).ok());
  // A folder in the file's place: opening it for writing fails.
  stdfs::remove(file());
  stdfs::create_directory(file());
  // The new limit is applied only after the file is saved, so the failed open leaves the throttle
  // at 3 Mbps.
  auto failed = settings_set_download_limit(data, throttle, 9);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ErrorCode::io);
  EXPECT_EQ(failed.error().message, "A file operation failed: Is a directory (os error 21)");
  EXPECT_EQ(throttle.bytes_per_second(), 3u * 125000u);
}

TEST_F(SettingsTest, FolderThatCannotBeCreatedKeepsTheLimitInForce) {
  throttle.set_limit(12);
  ASSERT_TRUE(fs::write_file(root_ / "plain", "x").ok());
  // The data folder would sit under a plain file, so creating it fails with os error 20, and the
  // throttle keeps 12 Mbps.
  platform::FixedDataDir under_a_file(root_ / "plain" / "data");
  auto failed = settings_set_download_limit(under_a_file, throttle, 9);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ErrorCode::io);
  EXPECT_TRUE(failed.error().message.ends_with(" (os error 20)")) << failed.error().message;
  EXPECT_EQ(throttle.bytes_per_second(), 12u * 125000u);
}

// When the data folder cannot be resolved, both calls answer internal with the resolver's text
// unchanged, while load_settings still reads as 0.
TEST_F(SettingsTest, UnknownDataFolderAnswersInternalWithTheResolverText) {
  platform::FailingDataDir failing("no home folder");
  throttle.set_limit(5);
  EXPECT_EQ(settings_path(failing).error(), make_error("internal", "no home folder"));
  EXPECT_EQ(settings_set_download_limit(failing, throttle, 9).error(),
            make_error("internal", "no home folder"));
  EXPECT_EQ(throttle.bytes_per_second(), 5u * 125000u);
  EXPECT_EQ(load_settings(failing).download_limit_mbps, 0u);
}

struct LoadCase {
  const char* name;
  const char* content;
  std::uint32_t limit;
};

class LoadSettingsTest : public SettingsTest, public testing::WithParamInterface<LoadCase> {};

TEST_P(LoadSettingsTest, ReadsTheLimitOrFallsBackToZero) {
  write_settings_file(GetParam().content);
  EXPECT_EQ(load_settings(data).download_limit_mbps, GetParam().limit) << GetParam().content;
}

// Loading accepts an object holding the key (unknown keys skipped) or a one-element array, with
// whitespace around either. Duplicate keys, wrong types, values outside 0 to 4294967295,
// fractions, trailing text, a byte order mark and an empty file all read as 0. There is no 10000
// cap here, so 50000 comes back as written.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadSettingsTest,
    testing::Values(LoadCase{"UnknownKeySkipped", R"({"download_limit_mbps": 5, "theme": "dark"})", 5},
                    LoadCase{"DuplicateKey", R"({"download_limit_mbps": 5, "download_limit_mbps": 6})", 0},
                    LoadCase{"ArrayForm", "[7]", 7},
                    LoadCase{"StringValue", R"("7")", 0},
                    LoadCase{"EmptyArray", "[]", 0},
                    LoadCase{"ArrayTooLong", "[1,2]", 0},
                    LoadCase{"EmptyObject", "{}", 0},
                    LoadCase{"AboveCommandLimit", R"({"download_limit_mbps": 50000})", 50000},
                    LoadCase{"LargestU32", R"({"download_limit_mbps": 4294967295})", 4294967295u},
                    LoadCase{"BeyondU32", R"({"download_limit_mbps": 4294967296})", 0},
                    LoadCase{"Negative", R"({"download_limit_mbps": -1})", 0},
                    LoadCase{"Fractional", R"({"download_limit_mbps": 1.5})", 0},
                    LoadCase{"NullLimit", R"({"download_limit_mbps": null})", 0},
                    LoadCase{"TrailingText", R"({"download_limit_mbps": 5} x)", 0},
                    LoadCase{"ByteOrderMark", "\xEF\xBB\xBF{\"download_limit_mbps\": 5}", 0},
                    LoadCase{"SurroundingWhiteSpace", "\n {\"download_limit_mbps\": 8}\r\n\t", 8},
                    LoadCase{"NullDocument", "null", 0},
                    LoadCase{"EmptyFile", "", 0}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// A missing file and a folder in the file's place both read as 0 rather than failing.
TEST_F(SettingsTest, MissingFileOrFolderInItsPlaceReadsAsZero) {
  EXPECT_EQ(load_settings(data).download_limit_mbps, 0u);
  ASSERT_TRUE(fs::create_folders(file()).ok());
  EXPECT_EQ(load_settings(data).download_limit_mbps, 0u);
}

// settings_get reads the file each time: with the file removed it answers 0, while the throttle
// keeps 25 Mbps.
TEST_F(SettingsTest, GetAnswersTheFileNotTheLimitInForce) {
  ASSERT_TRUE(settings_set_download_limit(data, throttle, 25).ok());
  EXPECT_EQ(settings_get(data), Settings{25});
  stdfs::remove(file());
  EXPECT_EQ(settings_get(data), Settings{0});
  EXPECT_EQ(throttle.bytes_per_second(), 25u * 125000u);
}

// Start-up applies the file's value without the 10000 cap. 50000 × 125000 = 6,250,000,000 does not
// fit in 32 bits, hence the 64-bit expectation. With no file the limit goes back to 0.
TEST_F(SettingsTest, StartUpAppliesTheSavedLimitWithoutAnUpperBound) {
  write_settings_file(R"({"download_limit_mbps": 50000})");
  apply_saved_limit(data, throttle);
  EXPECT_EQ(throttle.bytes_per_second(), std::uint64_t{50000} * 125000);

  stdfs::remove(file());
  apply_saved_limit(data, throttle);
  EXPECT_EQ(throttle.bytes_per_second(), 0u);
}

}  // namespace
}  // namespace pellaro
