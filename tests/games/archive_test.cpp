/*
 * Tests that unpack zip archives into a folder and list their files into a manifest keyed by path,
 * with each file's size and CRC. Each test builds an archive in memory with make_zip. The
 * ArchiveTest fixture writes it to one temporary path and calls extract_archive or
 * list_archive_files. snapshot then compares the folder on disk with an expected map. The cases
 * cover modes, unsafe names, links, failure handling, zip64 and the rule for choosing the game's
 * top folder. ReferenceTest builds archives with the zip tool and Python's zipfile, unpacks each
 * with both this code and the system's unzip, and compares the results; it is skipped when those
 * tools are absent.
 */
#include "games/archive.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/test_bytes.h"
#include "zip/directory.h"
#include "zip/source.h"
#include "zip/zip_writer.h"

// Declared so that run can hand the test's own environment, including PATH, to the spawned tools.
extern char** environ;

namespace pellaro {
namespace {

namespace stdfs = std::filesystem;
using testing::noise;
using zip_writer::Entry;
using zip_writer::make_zip;
using zip_writer::unix_file;
using zip_writer::unix_folder;
using zip_writer::unix_link;

// Reads the whole file in binary mode; if the file can't be opened, the stream fails and the
// result is an empty string.
std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates so that a shorter archive written after a longer one leaves no tail of the old bytes;
// the fixture rewrites one path for every case.
void write_bytes(const stdfs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What a folder holds, without following links: relative path → "folder", "link → text" or
// "file <octal mode> <content>".
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  // Keys are sorted paths, so two snapshots compare equal only when every entry and its
  // description match.
  std::map<std::string, std::string> tree;
  // A missing root yields an empty map instead of an iterator error, so snapshotting a destination
  // that was never created is allowed.
  if (!stdfs::exists(stdfs::symlink_status(root))) return tree;
  // Without follow_directory_symlink the iterator does not descend into links to folders, so
  // "Game/Current" is recorded once as a link.
  for (const auto& item : stdfs::recursive_directory_iterator(root)) {
    std::string relative = item.path().lexically_relative(root).string();
    struct stat info {};
    // lstat rather than stat, so a link is reported as a link; EXPECT lets the walk go on after a
    // failure.
    EXPECT_EQ(::lstat(item.path().c_str(), &info), 0);
    if (S_ISLNK(info.st_mode)) {
      tree[relative] = "link → " + stdfs::read_symlink(item.path()).string();
    } else if (S_ISDIR(info.st_mode)) {
      tree[relative] = "folder";
    } else {
      char mode[8];
      // 07777 keeps the setuid, setgid and sticky bits along with the permissions, so a kept
      // setuid bit would show as "4755" and fail the comparison.
      std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
      tree[relative] = std::string("file ") + mode + " " + read_bytes(item.path());
    }
  }
  return tree;
}

// Every test gets a fresh folder from mkdtemp, holding the archive and the destination, and
// TearDown removes all of it.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "pellaro-archive-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place in the string's buffer, so after this line pattern
    // holds the created path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    archive_ = dir_ / "build.zip";
    destination_ = dir_ / "files";
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Each call overwrites the same archive file, so looped cases never see an earlier case's
  // archive.
  Result<std::uint64_t> extract(const std::string& bytes) {
    write_bytes(archive_, bytes);
    return extract_archive(archive_, destination_);
  }
  // The version is fixed so that tests can check it is copied into the manifest unchanged.
  Result<Manifest> list(const std::string& bytes, std::string_view executable) {
    write_bytes(archive_, bytes);
    return list_archive_files(archive_, executable, "1.2.3");
  }
  // Everything in the test folder besides the archive and the destination.
  std::vector<std::string> strays() const {
    std::vector<std::string> names;
    for (const auto& item : stdfs::directory_iterator(dir_))
      if (item.path() != archive_ && item.path() != destination_)
        names.push_back(item.path().filename().string());
    return names;
  }

  stdfs::path dir_, archive_, destination_;
};

// A program's content shared by several tests; the mode test expects it to be unpacked as 0755
// even from an entry with no Unix mode.
const std::string elf = "\x7F" "ELF binary";
// The program's path relative to the game's folder; listing uses it to decide which top folder, if
// any, to strip.
const std::string executable = "Game.app/Contents/MacOS/Game";

// Everything sits under the single folder "Game", plus a Finder file and a resource-fork entry at
// the top; Info.plist uses method 0 and mode 0600.
std::vector<Entry> wrapped_layout() {
  return {unix_folder("Game/"),
          unix_file("Game/Game.app/Contents/MacOS/Game", elf, 0755),
          unix_file("Game/Game.app/Contents/Info.plist", "<plist/>", 0600, 0),
          unix_file("Game/.DS_Store", "finder"),
          unix_file("__MACOSX/Game/._Game.app", "fork"),
          unix_file(".DS_Store", "top finder")};
}

TEST_F(ArchiveTest, ExtractsTheWrappedLayoutAndListsItUnderItsTopFolder) {
  auto written = extract(make_zip(wrapped_layout()));
  ASSERT_TRUE(written.ok()) << written.error().message;
  // The sum of the file contents: elf, "<plist/>" (8), "finder" (6), "fork" (4) and "top finder"
  // (10). The folder entry adds nothing.
  EXPECT_EQ(*written, elf.size() + 8 + 6 + 4 + 10);
  // Unpacking writes every entry, including .DS_Store and __MACOSX; the 0600 Info.plist comes out
  // as 0644.
  std::map<std::string, std::string> expected = {
      {".DS_Store", "file 0644 top finder"},
      {"Game", "folder"},
      {"Game/.DS_Store", "file 0644 finder"},
      {"Game/Game.app", "folder"},
      {"Game/Game.app/Contents", "folder"},
      {"Game/Game.app/Contents/Info.plist", "file 0644 <plist/>"},
      {"Game/Game.app/Contents/MacOS", "folder"},
      {"Game/Game.app/Contents/MacOS/Game", "file 0755 " + elf},
      {"__MACOSX", "folder"},
      {"__MACOSX/Game", "folder"},
      {"__MACOSX/Game/._Game.app", "file 0644 fork"},
  };
  EXPECT_EQ(snapshot(destination_), expected);

  // Listing keys start inside "Game": top-level names outside it are left out, while
  // "Game/.DS_Store" becomes ".DS_Store".
  auto manifest = list(make_zip(wrapped_layout()), executable);
  ASSERT_TRUE(manifest.ok()) << manifest.error().message;
  EXPECT_EQ(manifest->version, "1.2.3");
  using Files = decltype(manifest->files);
  EXPECT_EQ(manifest->files,
            (Files{{".DS_Store", {6, zip_writer::crc_of("finder")}},
                   {"Game.app/Contents/Info.plist", {8, zip_writer::crc_of("<plist/>")}},
                   {"Game.app/Contents/MacOS/Game", {elf.size(), zip_writer::crc_of(elf)}}}));
}

// A top folder is stripped only when it is the only visible top-level name and holds the
// executable; otherwise keys keep their full paths.
TEST_F(ArchiveTest, ListsWithTheTopFolderRule) {
  // Every file holds "x", so only the names matter in these cases.
  auto file = [](std::string name) { return unix_file(std::move(name), "x"); };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::vector<std::string> keys;
  } cases[] = {
      {"executable at the top",
       {file("Game.app/Contents/MacOS/Game"), file("Game/data"), unix_folder("Game.app/")},
       {"Game.app/Contents/MacOS/Game", "Game/data"}},
      {"two top-level folders",
       {file("A/Game.app/Contents/MacOS/Game"), file("B/readme")},
       {"A/Game.app/Contents/MacOS/Game", "B/readme"}},
      {"one top folder without the executable", {file("Game/readme"), file("Game/bin/run")},
       {"Game/bin/run", "Game/readme"}},
      {"a top-level file votes too",
       {file("Game/Game.app/Contents/MacOS/Game"), file("README")},
       {"Game/Game.app/Contents/MacOS/Game", "README"}},
      {"hidden and resource-fork names do not vote",
       {file("W/Game.app/Contents/MacOS/Game"), file(".hidden/x"), file("__MACOSX/W/y"),
        file("W/a")},
       {"Game.app/Contents/MacOS/Game", "a"}},
      {"unsafe names are left out, other spellings keyed by the place unpacking writes",
       {file("./lead"), file("a/../b"), file("a/./b"), file("a//b"), file("/abs"), file("../up"),
        file(std::string("nul\0name", 8)), file("Game.app/Contents/MacOS/Game")},
       {"Game.app/Contents/MacOS/Game", "a/b", "b", "lead"}},
      {"the folder entry itself and prefix-only names are left out",
       {unix_folder("T/"), file("T/Game.app/Contents/MacOS/Game"), file("T/")},
       {"Game.app/Contents/MacOS/Game"}},
      {"keys in byte order", {file("b"), file("B"), file("a0"), file("a/b")},
       {"B", "a/b", "a0", "b"}},
  };
  // ASSERT stops at the first case whose listing fails, and the message names that case.
  for (const auto& c : cases) {
    auto manifest = list(make_zip(c.entries), executable);
    ASSERT_TRUE(manifest.ok()) << c.what << ": " << manifest.error().message;
    std::vector<std::string> keys;
    for (const auto& [key, value] : manifest->files) keys.push_back(key);
    EXPECT_EQ(keys, c.keys) << c.what;
  }
}

// The listing reads the central directory only. A wrong CRC of 1 is reported as {4, 1} without
// being checked, a method-12 entry that unpacking rejects still lists with size 4, and the later
// "x/dup" (7 bytes) replaces the earlier one.
TEST_F(ArchiveTest, ListingReadsNoDataAndLetsTheLaterOfTwoEntriesWin) {
  Entry damaged = unix_file("x/bad", "data");
  damaged.crc = 1;
  Entry bzip2 = unix_file("x/bz", "data", 0644, 12);
  auto manifest = list(make_zip({damaged, bzip2, unix_file("x/dup", "first"),
                                 unix_file("x/dup", "second!")}),
                       "none");
  ASSERT_TRUE(manifest.ok()) << manifest.error().message;
  // Each value is the pair (size, CRC).
  EXPECT_EQ(manifest->files.at("x/bad"), (std::pair<std::uint64_t, std::uint32_t>{4, 1}));
  EXPECT_EQ(manifest->files.at("x/bz").first, 4u);
  EXPECT_EQ(manifest->files.at("x/dup"),
            (std::pair<std::uint64_t, std::uint32_t>{7, zip_writer::crc_of("second!")}));
}

// Only 0755 or 0644 come out. The owner's exec bit gives 0744, or 0755 when the content starts
// with "#!". Content starting as elf, the macho case's content, "#!" or a name ending in ".sh"
// gives 0755 even from 0644. The setuid bit is dropped, so 04755 becomes 0755.
TEST_F(ArchiveTest, GivesModesFromTheArchiveAndTheFilesKind) {
  // Builds an entry whose host is 0 and whose external attributes are the raw value given; the
  // expected modes show these get 0644 unless the content is elf.
  auto dos = [](std::string name, std::string data, std::uint32_t attributes) {
    Entry entry{std::move(name), std::move(data)};
    entry.host = 0;
    entry.external_attributes = attributes;
    return entry;
  };
  // Built from a name and data only, so every other field keeps Entry's defaults.
  Entry no_mode{"no-mode", "text"};
  struct Case {
    Entry entry;
    const char* mode;
  } cases[] = {
      {unix_file("exec", "text", 0755), "0755"},
      {unix_file("private", "text", 0600), "0644"},
      {unix_file("owner-exec", "text", 0700), "0744"},
      {unix_file("owner-exec-script", "#!/bin/sh", 0700), "0755"},
      {unix_file("macho", "\xCF\xFA\xED\xFE....", 0644), "0755"},
      {unix_file("script", "#!", 0644), "0755"},
      {unix_file("start.sh", "echo", 0644), "0755"},
      {unix_file("setuid", "text", 04755), "0755"},
      {dos("dos.txt", "text", 0x20), "0644"},
      {dos("dos-readonly", "text", 0x21), "0644"},
      {dos("dos-program", elf, 0x20), "0755"},
      {no_mode, "0644"},
  };
  std::vector<Entry> entries;
  for (const auto& c : cases) entries.push_back(c.entry);
  // All cases go into one archive, and each is looked up by its name in the single snapshot.
  auto written = extract(make_zip(entries));
  ASSERT_TRUE(written.ok()) << written.error().message;
  auto tree = snapshot(destination_);
  for (const auto& c : cases)
    EXPECT_EQ(tree[c.entry.name], "file " + std::string(c.mode) + " " + c.entry.data)
        << c.entry.name;
}

// Names that climb above the root, absolute names and names holding NUL are skipped without
// failing the extraction. A backslash is an ordinary name character, so "..\\dots" is one file and
// "folder\\" one folder.
TEST_F(ArchiveTest, SkipsUnsafeNamesAndGoesOn) {
  auto written = extract(make_zip({
      unix_file("../outside.txt", "no"),
      unix_file("/tmp/pellaro-absolute-entry", "no"),
      unix_file("a/../../b", "no"),
      unix_file(std::string("nul\0name", 8), "no"),
      unix_file("..\\dots", "kept as one name"),
      unix_folder("folder\\"),
      unix_file("a/../inside", "yes"),
      unix_file("./here", "yes"),
  }));
  ASSERT_TRUE(written.ok()) << written.error().message;
  // "kept as one name" is 16 bytes and each "yes" is 3; skipped entries count nothing.
  EXPECT_EQ(*written, 16u + 3 + 3);
  std::map<std::string, std::string> expected = {
      {"..\\dots", "file 0644 kept as one name"},
      {"folder\\", "folder"},
      {"inside", "file 0644 yes"},
      {"here", "file 0644 yes"},
  };
  EXPECT_EQ(snapshot(destination_), expected);
  EXPECT_TRUE(strays().empty());
  EXPECT_FALSE(stdfs::exists("/tmp/pellaro-absolute-entry"));
}

// A link is made when its text, resolved from the link's own folder, stays inside the destination,
// even if the target does not exist yet ("later"). "climb" resolves above the destination and is
// skipped, as are the absolute and NUL targets. "via-link" goes through the earlier link "Current"
// and is kept.
TEST_F(ArchiveTest, CreatesLinksThatStayInside) {
  Entry bad_crc = unix_link("bad", "x");
  bad_crc.crc = 7;
  auto written = extract(make_zip({
      unix_file("Game/lib/run", "#!/bin/sh", 0755),
      unix_link("Game/bin/run", "../lib/run"),
      unix_link("Game/bin/later", "../data/not-yet"),
      unix_link("Game/bin/climb", "../../../x"),
      unix_link("Game/bin/env", "/usr/bin/env"),
      unix_link("Game/bin/nul", std::string("a\0b", 3)),
      unix_link("Game/Current", "lib"),
      unix_link("Game/via-link", "Current/run"),
  }));
  ASSERT_TRUE(written.ok()) << written.error().message;
  // 9 is the length of "#!/bin/sh", the one regular file.
  EXPECT_EQ(*written, 9u);  // links add nothing
  std::map<std::string, std::string> expected = {
      {"Game", "folder"},
      {"Game/lib", "folder"},
      {"Game/lib/run", "file 0755 #!/bin/sh"},
      {"Game/bin", "folder"},
      {"Game/bin/run", "link → ../lib/run"},
      {"Game/bin/later", "link → ../data/not-yet"},
      {"Game/Current", "link → lib"},
      {"Game/via-link", "link → Current/run"},
  };
  EXPECT_EQ(snapshot(destination_), expected);

  // A link's text is checked against its CRC, and a mismatch fails the whole extraction. A target
  // that is not UTF-8 is an io error, unlike a NUL target, which is only skipped.
  auto failed = extract(make_zip({bad_crc}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), make_error("io", "A file operation failed: Invalid checksum"));
  auto not_utf8 = extract(make_zip({unix_link("odd", "\xFF")}));
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().code, ErrorCode::io);
}

TEST_F(ArchiveTest, NeverWritesThroughALinkItMade) {
  // A sibling of the destination that an escaping link could reach; it must remain the only stray
  // and stay empty.
  stdfs::create_directory(dir_ / "elsewhere");
  auto written = extract(make_zip({
      unix_folder("sub/"),
      // Each link passes a reading of its text alone, but "up" is the destination itself, so
      // "up2" would be its parent: the chain leads outside.
      unix_link("sub/up", ".."),
      unix_link("sub/up2", "up/.."),
      unix_link("sub/hop", "up/sub/up/../.."),
      // Entries beneath a link are never placed, wherever the link leads.
      unix_file("sub/up/evil.txt", "through a link"),
      unix_folder("sub/up/made-through-link/"),
      unix_link("sub/up/link-through-link", "x"),
      // A link at a name that a later file takes is replaced, not written through.
      unix_file("target.txt", "kept"),
      unix_link("swap", "target.txt"),
      unix_file("swap", "new file"),
      // A name that is missing when the link is made may become a link later: no ".." after it.
      unix_link("dangling", "later/../.."),
  }));
  ASSERT_TRUE(written.ok()) << written.error().message;
  // Of the links, only "sub/up" is kept; "up2", "hop" and "dangling" are refused. "swap" ends as a
  // regular file, and target.txt still holds "kept".
  std::map<std::string, std::string> expected = {
      {"sub", "folder"},
      {"sub/up", "link → .."},
      {"target.txt", "file 0644 kept"},
      {"swap", "file 0644 new file"},
  };
  EXPECT_EQ(snapshot(destination_), expected);
  EXPECT_EQ(strays(), std::vector<std::string>{"elsewhere"});
  EXPECT_TRUE(stdfs::is_empty(dir_ / "elsewhere"));
}

// Each case writes "a" first, then fails. Data errors (bad CRC, damaged deflate) are io errors and
// leave the partly written entry behind. Errors found in headers or the directory are "corrupted",
// and no partial file is checked for them.
TEST_F(ArchiveTest, AnswersTheFirstFailureAndKeepsWhatWasWritten) {
  Entry bad_stored = unix_file("b/bad-stored", "stored text", 0644, 0);
  bad_stored.crc = 1;
  Entry bad_deflated = unix_file("b/bad-deflated", "deflated text");
  bad_deflated.crc = 1;
  Entry damaged = unix_file("b/damaged", "text");
  // The entry's compressed bytes are replaced, so inflating them fails while the headers stay
  // intact.
  damaged.stored_bytes = std::string(20, '\xFF');
  Entry encrypted = unix_file("b/secret", "text");
  encrypted.flags = 1;
  Entry bzip2 = unix_file("b/bzip2", "text", 0644, 12);
  std::string bad_header = make_zip({unix_file("a", "x"), unix_file("b/x", "x")});
  // Changing the first byte breaks the first local header's signature, while the central directory
  // is still read.
  bad_header[0] = 'X';
  const std::string io = "A file operation failed: ";
  const std::string invalid = "The download is not a valid game archive: ";
  struct Case {
    const char* what;
    std::string archive;
    AppError error;
    std::string partial;  // a file left behind, if any
  } cases[] = {
      {"bad CRC, stored", make_zip({unix_file("a", "first"), bad_stored}),
       make_error("io", io + "Invalid checksum"), "b/bad-stored"},
      {"bad CRC, deflated", make_zip({unix_file("a", "first"), bad_deflated}),
       make_error("io", io + "Invalid checksum"), "b/bad-deflated"},
      {"damaged deflate data", make_zip({unix_file("a", "first"), damaged}),
       make_error("io", io + "the deflate data is damaged: invalid block type"), "b/damaged"},
      {"encrypted", make_zip({unix_file("a", "first"), encrypted}),
       make_error("corrupted", invalid + "the entry is encrypted"), ""},
      {"method 12", make_zip({unix_file("a", "first"), bzip2}),
       make_error("corrupted", invalid + "compression method 12 is not supported"), ""},
      {"local header", bad_header,
       make_error("corrupted", invalid + "the local header's signature is wrong"), ""},
      {"not a zip", "just text",
       make_error("corrupted", invalid + "no end of central directory record was found"), ""},
      {"records missing", make_zip({unix_file("a", "x")}, {.declared_entries = 2}),
       make_error("corrupted",
                  invalid + "the central directory holds 1 records where its end record declares 2"),
       ""},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so files left by an earlier case can't satisfy the existence checks.
    stdfs::remove_all(destination_);
    auto written = extract(c.archive);
    ASSERT_FALSE(written.ok()) << c.what;
    EXPECT_EQ(written.error(), c.error) << c.what;
    if (!c.partial.empty()) {
      // The entry before the failing one is fully written: a failure keeps what was already done.
      EXPECT_EQ(read_bytes(destination_ / "a"), "first") << c.what;
      EXPECT_TRUE(stdfs::exists(destination_ / c.partial)) << c.what;
    }
  }
  // The partly written file keeps the data read before the checksum was found wrong.
  stdfs::remove_all(destination_);
  // Alone in the archive, the stored entry's data is written in full before its CRC is compared.
  ASSERT_FALSE(extract(make_zip({bad_stored})).ok());
  EXPECT_EQ(read_bytes(destination_ / "b/bad-stored"), "stored text");

  // A missing archive gives an io error carrying the system's message, both when unpacking and
  // when listing.
  auto missing = extract_archive(dir_ / "missing.zip", destination_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), make_error("io", io + "No such file or directory (os error 2)"));
  auto unlisted = list_archive_files(dir_ / "missing.zip", "x", "1");
  ASSERT_FALSE(unlisted.ok());
  EXPECT_EQ(unlisted.error().code, ErrorCode::io);
  // Listing reads local headers too, so a broken signature fails it as "corrupted", with wording
  // that differs from extraction's.
  auto unreadable = list(bad_header, "x");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(),
            make_error("corrupted",
                       "The game archive can't be read: the local header's signature is wrong"));
}

// An empty archive, and one whose only entry is skipped, report 0 bytes and never create the
// destination.
TEST_F(ArchiveTest, AnArchiveWithNothingToWriteLeavesNoDestination) {
  for (const auto& archive : {make_zip({}), make_zip({unix_file("../x", "no")})}) {
    auto written = extract(archive);
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_EQ(*written, 0u);
    EXPECT_FALSE(stdfs::exists(destination_));
  }
  auto manifest = list(make_zip({}), executable);
  ASSERT_TRUE(manifest.ok());
  EXPECT_TRUE(manifest->files.empty());
}

// Every entry is marked zip64 and the archive ends with a zip64 end record; the 3 MiB noise is
// both stored and deflated.
TEST_F(ArchiveTest, ReadsZip64Archives) {
  std::string big = noise(3 * 1024 * 1024);
  std::vector<Entry> entries = {unix_file("Game/Game.app/Contents/MacOS/Game", elf, 0755),
                                unix_file("Game/big.bin", big, 0644, 0),
                                unix_file("Game/big.z", big)};
  for (auto& entry : entries) entry.zip64 = true;
  std::string archive = make_zip(entries, {.zip64_end = true});
  auto written = extract(archive);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(*written, elf.size() + 2 * big.size());
  // EXPECT_TRUE on == keeps a failure message from printing two 3 MiB strings.
  EXPECT_TRUE(read_bytes(destination_ / "Game/big.bin") == big);
  EXPECT_TRUE(read_bytes(destination_ / "Game/big.z") == big);
  auto manifest = list(archive, executable);
  ASSERT_TRUE(manifest.ok()) << manifest.error().message;
  EXPECT_EQ(manifest->files.at("big.z"),
            (std::pair<std::uint64_t, std::uint32_t>{big.size(), zip_writer::crc_of(big)}));
}

// The folder that holds the game is decided from where unpacking places the entries, and the
// full install moves that folder in: the manifest's keys always start from the game's folder.
TEST(GameTopFolder, IsTheOnlyVisibleTopLevelFolderThatHoldsTheProgram) {
  // The top folder must be the only visible top-level name and hold the program. Hidden names,
  // names exactly "__MACOSX", names never unpacked and links at the top do not count. The program
  // path is normalized, and a later file with the folder's name takes the folder's place.
  auto file = [](std::string name) { return unix_file(std::move(name), "x"); };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string executable;
    std::vector<std::string> top;
  };
  const std::vector<Case> cases = {
      {"program at the top", {file("run.sh"), file("data/x")}, "run.sh", {}},
      {"one top folder", {file("Moon/run.sh")}, "run.sh", {"Moon"}},
      {"hidden and __MACOSX names do not vote",
       {file("Moon/run.sh"), file(".DS_Store"), unix_folder(".hidden/"), file("__MACOSX/x"), file("__MACOSX")},
       "run.sh", {"Moon"}},
      {"a folder named like the resource forks but longer votes", {file("Moon/run.sh"), unix_folder("__MACOSX2/")},
       "run.sh", {}},
      {"a second visible entry", {file("Moon/run.sh"), file("README")}, "run.sh", {}},
      {"one top folder without the program", {file("Moon/other")}, "run.sh", {}},
      {"names that are never unpacked do not vote",
       {file("Moon/run.sh"), file("a/../../b"), file(std::string("X\0y", 3)), file("/abs")}, "run.sh", {"Moon"}},
      {"names of the top folder in other spellings", {file("Moon//run.sh"), file("./Moon/x"), file("y/../Moon/z")},
       "run.sh", {"Moon"}},
      {"a link at the top does not vote, whatever it leads to",
       {file("Game/Game.app/Contents/MacOS/Game"), unix_link("Applications", "/Applications"), unix_link("Current", "Game")},
       "Game.app", {"Game"}},
      {"a program given with a doubled slash", {file("Moon/bin/run")}, "bin//run", {"Moon"}},
      {"a program folder given with a trailing slash, without folder records", {file("Moon/Game.app/x")}, "Game.app/",
       {"Moon"}},
      {"the top folder that a later file replaces", {file("Moon/run.sh"), file("Moon")}, "run.sh", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = make_zip(c.entries);
    // Reads the central directory from memory and calls list_game_files directly, checking only
    // which top folder it chose.
    zip::MemorySource source(zip_writer::bytes_of(archive));
    auto directory = zip::read_directory(source);
    ASSERT_TRUE(directory.ok());
    EXPECT_EQ(list_game_files(directory->entries, c.executable).top, c.top);
  }

  // Inserting the same name twice collects to a single entry.
  FolderNames names;
  insert_folder_name(names, "Game");
  insert_folder_name(names, "Game");
  EXPECT_EQ(collect_folder_names(names), std::vector<std::string>{"Game"});
}

// ---- archives made by other tools, extracted by us and by the system's unzip ----

int run(std::vector<std::string> arguments) {
  // The arguments are taken by value so data() gives the writable char* that argv needs; the list
  // ends with a null pointer.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp looks argv[0] up on PATH; a failed spawn returns -1 without waiting.
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that did not exit normally also gives -1, which no tool's exit status can be.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_tool(const char* name) {
  // The shell's "command -v" exits 0 only when the tool is found.
  return run({"sh", "-c", std::string("command -v ") + name + " >/dev/null"}) == 0;
}

// Makes a source tree of the kinds a game holds: programs, scripts, data of several sizes,
// empty files and folders, links to files and to folders.
void make_source_tree(const stdfs::path& top) {
  // The tree holds programs, a script, data of several sizes, an empty file, an empty folder, and
  // links to a file and to a folder.
  stdfs::create_directories(top / "bin");
  stdfs::create_directories(top / "data/levels");
  stdfs::create_directories(top / "lib");
  stdfs::create_directories(top / "empty-folder");
  write_bytes(top / "bin/game", elf + noise(5000, 1));
  write_bytes(top / "run.sh", "#!/bin/sh\nexec bin/game\n");
  write_bytes(top / "data/big.bin", noise(3 * 1024 * 1024 + 5, 2));
  write_bytes(top / "data/text.txt", std::string(200000, 'z'));
  write_bytes(top / "data/levels/empty", "");
  write_bytes(top / "lib/libgame.so.1", noise(1000, 3));
  ::chmod((top / "bin/game").c_str(), 0755);
  ::chmod((top / "run.sh").c_str(), 0755);
  // Link texts are relative, so both links stay inside the tree when it is archived and unpacked.
  stdfs::create_symlink("libgame.so.1", top / "lib/libgame.so");
  stdfs::create_symlink("data/levels", top / "levels");
}

// Writes archives of the tree with Python's zipfile: deflated, stored, and deflated to a pipe
// (sizes in data descriptors after the data); links as Unix link entries; one MS-DOS entry.
const char* python_writer = R"(
import os, stat, sys, zipfile
out, root, method, stream = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == 'pipe'
compression = zipfile.ZIP_DEFLATED if method == 'deflated' else zipfile.ZIP_STORED
target = sys.stdout.buffer if stream else open(out, 'wb')
with zipfile.ZipFile(target, 'w', compression) as archive:
    for folder, folders, files in sorted(os.walk(root)):
        folders.sort()
        for name in sorted(folders + files):
            path = os.path.join(folder, name)
            arcname = os.path.relpath(path, os.path.dirname(root))
            if os.path.islink(path):
                info = zipfile.ZipInfo(arcname)
                info.create_system = 3
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                archive.writestr(info, os.readlink(path))
            elif os.path.isfile(path):
                archive.write(path, arcname)
            elif not os.listdir(path):
                archive.write(path, arcname)
    info = zipfile.ZipInfo('top/dos.txt')
    info.create_system = 0
    info.external_attr = 0x20
    archive.writestr(info, 'made on MS-DOS')
)";

// Adds a source tree under dir_ and skips the test body when zip, unzip or python3 is missing.
class ReferenceTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    if (!have_tool("zip") || !have_tool("unzip") || !have_tool("python3"))
      GTEST_SKIP() << "zip, unzip and python3 are needed (scripts/deps.sh installs them)";
    make_source_tree(dir_ / "source/top");
  }

  // Extracts with both and compares the trees (folders' own modes follow the file-creation
  // mask in both, so only their presence is compared).
  void expect_same_as_unzip(const stdfs::path& archive) {
    SCOPED_TRACE(archive.filename().string());
    // Both trees are cleared first, so an earlier archive's files can't mask a difference.
    stdfs::path ours = dir_ / "ours", theirs = dir_ / "theirs";
    stdfs::remove_all(ours);
    stdfs::remove_all(theirs);
    // -o overwrites without asking and -q silences the listing; a nonzero exit stops the
    // comparison.
    ASSERT_EQ(run({"unzip", "-q", "-o", archive.string(), "-d", theirs.string()}), 0);
    auto written = extract_archive(archive, ours);
    ASSERT_TRUE(written.ok()) << written.error().message;
    auto expected = snapshot(theirs);
    auto extracted = snapshot(ours);
    // Equal sizes plus a match for every unzip path means neither side holds an entry the other
    // lacks.
    EXPECT_EQ(extracted.size(), expected.size());
    std::uint64_t file_bytes = 0;
    for (const auto& [path, what] : expected) {
      // operator[] inserts an empty string for a missing path, so a missing entry fails; only the
      // first 40 characters are printed.
      EXPECT_TRUE(extracted[path] == what) << path << ": " << extracted[path].substr(0, 40)
                                           << " vs " << what.substr(0, 40);
      // extract_archive's count must equal the total size of the regular files unzip wrote.
      if (what.starts_with("file ")) file_bytes += stdfs::file_size(theirs / path);
    }
    EXPECT_EQ(*written, file_bytes);
    // Both sides must also hold the link and the empty folder, so the comparison can't pass by
    // dropping them on both sides.
    EXPECT_TRUE(extracted.contains("top/lib/libgame.so"));
    EXPECT_TRUE(extracted.contains("top/empty-folder"));
  }
};

TEST_F(ReferenceTest, ArchivesOfTheZipToolExtractAsUnzipDoes) {
  struct Variant {
    const char* name;
    std::vector<std::string> options;
  } variants[] = {
      {"deflated.zip", {}},
      {"stored.zip", {"-0"}},
      {"zip64.zip", {"-fz"}},
  };
  for (const auto& variant : variants) {
    stdfs::path archive = dir_ / variant.name;
    // sh runs zip from the source folder ($0), so entries start with "top/"; -r recurses and -y
    // stores links as links.
    std::vector<std::string> command = {"sh", "-c", "cd \"$0\" && exec zip -q -r -y \"$@\"",
                                        (dir_ / "source").string()};
    for (const auto& option : variant.options) command.push_back(option);
    command.push_back(archive.string());
    command.push_back("top");
    ASSERT_EQ(run(command), 0) << variant.name;
    expect_same_as_unzip(archive);
  }
}

TEST_F(ReferenceTest, ArchivesOfPythonsZipfileExtractAsUnzipDoes) {
  struct Variant {
    const char* name;
    const char* method;
    const char* target;
  } variants[] = {
      {"python-deflated.zip", "deflated", "file"},
      {"python-stored.zip", "stored", "file"},
      {"python-streamed.zip", "deflated", "pipe"},
  };
  for (const auto& variant : variants) {
    stdfs::path archive = dir_ / variant.name;
    std::string root = (dir_ / "source/top").string();
    // Python writes to its stdout and cat writes the file, so zipfile sees a stream it cannot
    // seek.
    if (std::string_view(variant.target) == "pipe") {
      // Through a pipe the writer cannot seek back, so sizes follow the data.
      ASSERT_EQ(run({"sh", "-c", "python3 -c \"$0\" \"$1\" \"$2\" \"$3\" pipe | cat > \"$1\"",
                     python_writer, archive.string(), root, variant.method}),
                0);
    } else {
      // Here the script opens the archive path itself, so it can seek back and write sizes into
      // the headers.
      ASSERT_EQ(run({"python3", "-c", python_writer, archive.string(), root, variant.method,
                     "file"}),
                0);
    }
    expect_same_as_unzip(archive);
  }
}

}  // namespace
}  // namespace pellaro
