/*
 * Checks read_directory, which locates the end record in the archive's tail and then fetches any
 * ZIP64 records and the central directory. It also checks read_directory_from_tail, which is given
 * tail bytes already read and their offset. RecordingSource logs every read_range, so the tests
 * pin down exactly which ranges are requested and in what order. EntryReader is then checked: open
 * takes one directory entry, and repeated read calls fill a buffer until they answer 0 or fail.
 * Archives are built with make_zip, so each test controls the entries, comments and ZIP64 records.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zip/directory.h"
#include "zip/entry_reader.h"
#include "zip/source.h"
#include "zip/zip_writer.h"

namespace pellaro::zip {
namespace {

using zip_writer::bytes_of;
using zip_writer::Entry;
using zip_writer::make_zip;
using zip_writer::unix_file;

// Bytes that deflate only a little, so that archives grow past the tail quickly.
std::string noise(std::size_t length, unsigned seed = 1) {
  // The fixed seed makes the same length and seed give the same bytes every time, and later tests
  // rely on this to rebuild the expected data. Each byte is one of 20 letters.
  std::mt19937 random(seed);
  std::string bytes(length, '\0');
  for (auto& byte : bytes) byte = static_cast<char>('a' + random() % 20);
  return bytes;
}

// A memory source that records every read, as a ranged source would make requests.
class RecordingSource : public ByteSource {
 public:
  // Only read_range calls are logged; read_into goes straight to the memory source without being
  // recorded.
  explicit RecordingSource(const std::string& bytes) : memory_(bytes_of(bytes)) {}
  std::uint64_t size() const override { return memory_.size(); }
  Result<void, SourceError> read_into(std::uint64_t offset, std::span<std::uint8_t> into) override {
    return memory_.read_into(offset, into);
  }
  Result<std::vector<std::uint8_t>, SourceError> read_range(std::uint64_t offset,
                                                            std::uint64_t length) override {
    ranges.emplace_back(offset, length);
    // Logs the request first, then lets the base class serve it.
    return ByteSource::read_range(offset, length);
  }
  // One (offset, length) pair per read_range call, in the order of the calls.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;

 private:
  MemorySource memory_;
};

TEST(ReadDirectory, ReadsTheEntriesOfASmallArchiveFromItsTail) {
  std::string archive = make_zip({unix_file("a.txt", "alpha"), unix_file("b/c.txt", "gamma", 0755, 0)},
                                 {.comment = "a comment"});
  RecordingSource source(archive);
  auto directory = read_directory(source);
  ASSERT_TRUE(directory.ok()) << directory.error().description;
  ASSERT_EQ(directory->entries.size(), 2u);
  EXPECT_EQ(directory->entries[0].name, "a.txt");
  EXPECT_EQ(directory->entries[1].name, "b/c.txt");
  // 0100755 is the regular-file type bit together with the 0755 permissions given to unix_file.
  EXPECT_EQ(directory->entries[1].unix_mode, 0100755u);
  EXPECT_EQ(directory->declared_entries, 2u);
  // check_entry_count answers a description only when the counts disagree, so nothing here means
  // that the two records match the declared two.
  EXPECT_FALSE(check_entry_count(*directory));
  // The whole archive is the tail: one read.
  ASSERT_EQ(source.ranges.size(), 1u);
  // An archive shorter than the tail is fetched whole, from offset 0.
  EXPECT_EQ(source.ranges[0], (std::pair<std::uint64_t, std::uint64_t>{0, archive.size()}));

  // Given the tail, nothing more is read.
  RecordingSource untouched(archive);
  auto bytes = bytes_of(archive);
  // The whole archive is passed as a tail that starts at offset 0, so every record lies inside it
  // and no read is needed.
  auto from_tail = read_directory_from_tail(untouched, {bytes.begin(), bytes.end()}, 0);
  ASSERT_TRUE(from_tail.ok()) << from_tail.error().description;
  EXPECT_EQ(from_tail->entries.size(), 2u);
  EXPECT_TRUE(untouched.ranges.empty());
}

TEST(ReadDirectory, FetchesZip64RecordAndDirectoryBeforeTheTailSeparately) {
  // A long comment keeps the locator in the last 65557 bytes but pushes the ZIP64 end record
  // and the directory before them: the tail, the record and the directory are three reads.
  std::vector<Entry> entries = {unix_file("one", "1"), unix_file("two", "2")};
  // The first entry is written with ZIP64 fields, and the reader must still find offset 0 and size
  // 1 for it.
  entries[0].zip64 = true;
  // End record plus comment take 22 + 65500 = 65522 bytes, and the 20-byte locator before them
  // ends 65542 bytes from the end, inside the tail. The 56-byte ZIP64 end record before it starts
  // 65598 bytes from the end, outside.
  std::string archive = make_zip(entries, {.zip64_end = true, .comment = std::string(65500, 'c')});
  RecordingSource source(archive);
  auto directory = read_directory(source);
  ASSERT_TRUE(directory.ok()) << directory.error().description;
  EXPECT_TRUE(directory->zip64);
  ASSERT_EQ(directory->entries.size(), 2u);
  EXPECT_EQ(directory->entries[0].local_header_offset, 0u);
  EXPECT_EQ(directory->entries[0].uncompressed_size, 1u);
  EXPECT_EQ(directory->declared_entries, 2u);
  std::uint64_t tail_start = archive.size() - tail_size;
  ASSERT_EQ(source.ranges.size(), 3u);
  EXPECT_EQ(source.ranges[0], (std::pair<std::uint64_t, std::uint64_t>{tail_start, tail_size}));
  // The second read is exactly one ZIP64 end record, and the third is the directory; both start
  // before the tail.
  EXPECT_EQ(source.ranges[1].second, zip64_end_record_size);
  EXPECT_LT(source.ranges[1].first, tail_start);
  EXPECT_LT(source.ranges[2].first, tail_start);

  // Given the tail, the record and the directory are the only reads.
  RecordingSource ranged(archive);
  auto bytes = bytes_of(archive).subspan(tail_start);
  auto from_tail = read_directory_from_tail(ranged, {bytes.begin(), bytes.end()}, tail_start);
  ASSERT_TRUE(from_tail.ok()) << from_tail.error().description;
  EXPECT_EQ(from_tail->entries.size(), 2u);
  // Handed the same tail, read_directory_from_tail makes the last two requests of read_directory,
  // in the same order.
  EXPECT_EQ(ranged.ranges, std::vector(source.ranges.begin() + 1, source.ranges.end()));
}

TEST(ReadDirectory, AZip64LocatorBeforeTheTailIsReadWhereItLies) {
  // The longest comment leaves the end record at the tail's first byte, and the locator that
  // stands right before it just outside.
  std::string archive = make_zip({unix_file("one", "1"), unix_file("two", "2")},
                                 {.zip64_end = true, .comment = std::string(65535, 'c')});
  const std::uint64_t tail_start = archive.size() - tail_size;
  RecordingSource source(archive);
  auto directory = read_directory(source);
  ASSERT_TRUE(directory.ok()) << directory.error().description;
  EXPECT_TRUE(directory->zip64);
  ASSERT_EQ(directory->entries.size(), 2u);
  EXPECT_EQ(directory->entries[1].name, "two");
  // The locator ends where the tail starts, and the ZIP64 end record ends where the locator
  // starts.
  const std::uint64_t locator = tail_start - zip64_locator_size;
  const std::uint64_t record = locator - zip64_end_record_size;
  // Four reads: the tail, the locator, the ZIP64 end record, then the directory below the record.
  ASSERT_EQ(source.ranges.size(), 4u);
  EXPECT_EQ(source.ranges[1], (std::pair<std::uint64_t, std::uint64_t>{locator, zip64_locator_size}));
  EXPECT_EQ(source.ranges[2], (std::pair<std::uint64_t, std::uint64_t>{record, zip64_end_record_size}));
  EXPECT_LT(source.ranges[3].first, record);

  // A reader given the tail keeps to its requests: no locator is asked for.
  RecordingSource ranged(archive);
  auto bytes = bytes_of(archive).subspan(tail_start);
  auto from_tail = read_directory_from_tail(ranged, {bytes.begin(), bytes.end()}, tail_start);
  ASSERT_FALSE(from_tail.ok());
  EXPECT_EQ(from_tail.error().fault, DirectoryFault::unreadable);
  EXPECT_EQ(from_tail.error().description, "the ZIP64 end record locator is missing or damaged");
  // read_directory_from_tail fails with unreadable instead of fetching the locator, so no read is
  // made.
  EXPECT_TRUE(ranged.ranges.empty());
}

TEST(ReadDirectory, NamesWhatIsWrong) {
  std::string good = make_zip({unix_file("a", "alpha")});
  std::string zip64 = make_zip({unix_file("a", "alpha")}, {.zip64_end = true});
  // With no comment the 22-byte end record ends the archive. Its directory offset field starts at
  // byte 16 and its directory size field at byte 12, both little-endian.
  std::size_t end_at = good.size() - 22;
  std::string outside = good;
  outside[end_at + 16] = '\x7F';  // directory offset far beyond the archive
  std::string broken_locator = zip64;
  // 22 + 20 bytes from the end is the first byte of the locator's signature.
  broken_locator[zip64.size() - 22 - 20] = 'X';
  std::string broken_record = zip64;
  // A further 56 bytes back is the first byte of the ZIP64 end record's signature.
  broken_record[zip64.size() - 22 - 20 - 56] = 'X';
  std::string broken_locator_before_tail =
      make_zip({unix_file("a", "x")}, {.zip64_end = true, .comment = std::string(65535, 'c')});
  // The same locator damage as above, but in an archive whose locator lies just before the tail,
  // as in the previous test.
  broken_locator_before_tail[broken_locator_before_tail.size() - tail_size - 20] = 'X';
  std::string cut_record = good;
  cut_record[end_at + 12] = '\x01';  // directory 1 byte long: fewer than 46 bytes, no records
  struct Case {
    const char* what;
    std::string bytes;
    DirectoryFault fault;
  } cases[] = {
      {"empty file", "", DirectoryFault::not_a_zip},
      {"not a zip", noise(1000), DirectoryFault::not_a_zip},
      // The search starts 22 bytes before the end, so a record cut short is never found.
      {"end record cut short", good.substr(0, good.size() - 4), DirectoryFault::not_a_zip},
      {"ZIP64 locator before the tail damaged", broken_locator_before_tail, DirectoryFault::unreadable},
      {"comment pushes the end record out of the tail",
       make_zip({unix_file("a", "x")}, {.comment = std::string(65535, 'c')}) + std::string(10, 'x'),
       DirectoryFault::not_a_zip},
      {"directory outside the archive", outside, DirectoryFault::unreadable},
      {"ZIP64 locator damaged", broken_locator, DirectoryFault::unreadable},
      {"ZIP64 end record damaged", broken_record, DirectoryFault::unreadable},
  };
  // Every case must fail with its fault and a description that is not empty.
  for (const auto& c : cases) {
    MemorySource source(bytes_of(c.bytes));
    auto directory = read_directory(source);
    ASSERT_FALSE(directory.ok()) << c.what;
    EXPECT_EQ(directory.error().fault, c.fault) << c.what << ": " << directory.error().description;
    EXPECT_FALSE(directory.error().description.empty());
  }
  // A directory one byte long yields no records and no error; the mismatch is left to
  // check_entry_count, which names both counts.
  MemorySource short_directory(bytes_of(cut_record));
  auto directory = read_directory(short_directory);
  ASSERT_TRUE(directory.ok());
  EXPECT_TRUE(directory->entries.empty());
  EXPECT_EQ(check_entry_count(*directory),
            "the central directory holds 0 records where its end record declares 1");
}

TEST(ReadDirectory, PassesTheSourcesOwnAnswerUp) {
  // Every read fails with the same SourceError. read_directory must carry its description and
  // answer up unchanged, with fault source.
  class FailingSource : public ByteSource {
   public:
    std::uint64_t size() const override { return 100; }
    Result<void, SourceError> read_into(std::uint64_t, std::span<std::uint8_t>) override {
      return fail(SourceError{"no route", make_error("network", "offline")});
    }
  } source;
  auto directory = read_directory(source);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().fault, DirectoryFault::source);
  EXPECT_EQ(directory.error().description, "no route");
  EXPECT_EQ(directory.error().answer, make_error("network", "offline"));
}

// A classic end record counts entries in 16 bits, so 65540 records against a declared 4 agree
// modulo 65536 (65540 - 65536 = 4). Once zip64 is set, the comparison is exact and reports the
// mismatch.
TEST(CheckEntryCount, ComparesSixteenBitCountsModulo65536) {
  Directory directory;
  directory.entries.resize(3);
  directory.declared_entries = 3;
  EXPECT_FALSE(check_entry_count(directory));
  directory.declared_entries = 4;
  EXPECT_TRUE(check_entry_count(directory));
  directory.entries.resize(65536 + 4);
  EXPECT_FALSE(check_entry_count(directory));
  directory.zip64 = true;
  EXPECT_TRUE(check_entry_count(directory));
}

// Opens the only entry of `archive` and reads it whole in pieces of `piece` bytes.
struct ReadOutcome {
  std::string data;
  std::string failure;  // empty when the entry ended well
};
// Failures from the directory or from open come back with a "directory: " or "open: " prefix, and
// read failures come back bare. Data read before a failure is kept, so a checksum fault still
// comes with all the data. A read answering 0 ends the entry.
ReadOutcome read_whole(const std::string& archive, std::size_t piece = 1 << 20) {
  MemorySource source(bytes_of(archive));
  auto directory = read_directory(source);
  if (!directory.ok()) return {"", "directory: " + directory.error().description};
  EntryReader reader(source);
  // at(0) throws if the directory has no entries, rather than reading past the vector.
  auto opened = reader.open(directory->entries.at(0));
  if (!opened.ok()) return {"", "open: " + opened.error()};
  ReadOutcome outcome;
  std::vector<std::uint8_t> buffer(piece);
  for (;;) {
    // Each read answers how many bytes it put at the start of the buffer.
    auto got = reader.read(buffer);
    if (!got.ok()) {
      outcome.failure = got.error();
      return outcome;
    }
    if (*got == 0) return outcome;
    outcome.data.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

TEST(EntryReader, GivesStoredAndDeflatedDataWhole) {
  std::string big = noise(3 * 1024 * 1024 + 17);  // its deflated bytes span several input refills
  std::string repeats;  // long matches, which output pieces cut in the middle of a copy
  while (repeats.size() < 5 * 1024 * 1024) repeats += "a long line that deflate copies from far back\n";
  struct Case {
    std::string data;
    std::uint16_t method;
    std::size_t piece;
  } cases[] = {
      {"", 0, 1 << 20},
      {"", 8, 1 << 20},
      {"hello", 0, 1 << 20},
      {"hello", 8, 1},
      {big, 0, 1 << 20},
      {big, 8, 1 << 20},
      {big, 8, 4099},  // output pieces that never line up with the input buffer
      {repeats, 8, 4099},
      {repeats, 8, 1 << 20},
      // Pieces exactly as long as the data: the last piece fills up while the end of the
      // stream is still in the inflater's hands, and the next read must end cleanly.
      {"hello", 8, 5},
      {big, 8, big.size()},
      {repeats, 8, repeats.size()},
  };
  for (const auto& c : cases) {
    // unix_file takes name, data, mode and method, so each case is an archive with one entry of
    // its data.
    auto outcome = read_whole(make_zip({unix_file("f", c.data, 0644, c.method)}), c.piece);
    EXPECT_EQ(outcome.failure, "") << c.method << " " << c.data.size();
    EXPECT_TRUE(outcome.data == c.data) << c.method << " " << c.data.size();
  }
}

// The CRC is overwritten after the entry is made, so the data inflates correctly and only the
// final check fails. It fails for stored and deflated data alike.
TEST(EntryReader, ReportsABadChecksumAfterAllTheData) {
  for (std::uint16_t method : {0, 8}) {
    Entry entry = unix_file("f", "some text", 0644, method);
    entry.crc = 12345;
    auto outcome = read_whole(make_zip({entry}));
    EXPECT_EQ(outcome.data, "some text") << method;
    EXPECT_EQ(outcome.failure, "Invalid checksum") << method;
  }
}

TEST(EntryReader, RefusesDamagedData) {
  std::string text = noise(50000);
  std::string deflated = zip_writer::deflate_raw(text);
  // Builds an entry of `text` whose data bytes are replaced by `stored` and whose recorded size is
  // replaced by `size` when one is given.
  auto with = [&](std::uint16_t method, std::string stored, std::optional<std::uint64_t> size) {
    Entry entry = unix_file("f", text, 0644, method);
    entry.stored_bytes = std::move(stored);
    entry.recorded_size = size;
    return make_zip({entry});
  };
  struct Case {
    const char* what;
    std::string archive;
    std::string failure_start;
  } cases[] = {
      {"deflate stream cut", with(8, deflated.substr(0, deflated.size() / 2), {}),
       "the deflate data ends early"},
      {"deflate stream damaged", with(8, std::string(100, '\xFF'), {}),
       "the deflate data is damaged: "},
      {"more data than recorded", with(8, deflated, 100),
       "the entry's data is longer than its recorded size"},
      {"less data than recorded", with(8, deflated, text.size() + 1),
       "the entry's data is shorter than its recorded size"},
      {"stored data past the end", with(0, text, {}).substr(0, 1000), "directory: "},
  };
  for (const auto& c : cases) {
    auto outcome = read_whole(c.archive);
    EXPECT_TRUE(outcome.failure.starts_with(c.failure_start)) << c.what << ": " << outcome.failure;
  }
}

TEST(EntryReader, RefusesToOpenWhatItCannotRead) {
  Entry encrypted = unix_file("f", "x");
  // Flag bit 0 marks the entry as encrypted.
  encrypted.flags = 1;
  Entry bzip2 = unix_file("f", "x", 0644, 12);
  std::string bad_header = make_zip({unix_file("f", "x")});
  // Byte 0 is the first local header's signature, since the first entry starts the archive.
  bad_header[0] = 'X';
  struct Case {
    std::string archive;
    std::string failure;
  } cases[] = {
      {make_zip({encrypted}), "open: the entry is encrypted"},
      {make_zip({bzip2}), "open: compression method 12 is not supported"},
      {bad_header, "open: the local header's signature is wrong"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_whole(c.archive).failure, c.failure);

  // A local header offset beyond the archive.
  std::string archive = make_zip({unix_file("f", "x")});
  MemorySource source(bytes_of(archive));
  auto directory = read_directory(source);
  ASSERT_TRUE(directory.ok());
  auto entry = directory->entries[0];
  // Only 10 bytes remain at this offset, fewer than a local header needs, so open fails while
  // reading the header.
  entry.local_header_offset = archive.size() - 10;
  EntryReader reader(source);
  auto opened = reader.open(entry);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "the local header cannot be read: unexpected end of archive");
}

TEST(EntryReader, MovesFromEntryToEntry) {
  std::string archive = make_zip({unix_file("a", noise(200000, 1)), unix_file("b", "bee", 0644, 0),
                                  unix_file("c", noise(70000, 2))});
  MemorySource source(bytes_of(archive));
  auto directory = read_directory(source);
  ASSERT_TRUE(directory.ok());
  EntryReader reader(source);
  std::vector<std::uint8_t> buffer(1 << 20);
  std::vector<std::string> expected = {noise(200000, 1), "bee", noise(70000, 2)};
  for (std::size_t i = 0; i < 3; ++i) {
    // One reader opens each entry in turn, whatever state the previous entry was left in.
    ASSERT_TRUE(reader.open(directory->entries[i]).ok());
    // Stop reading the first entry half-way: the next open starts afresh.
    auto got = reader.read(std::span(buffer).first(i == 0 ? 1000 : buffer.size()));
    ASSERT_TRUE(got.ok());
    // The first entry is left after 1000 bytes, so its data is never compared.
    if (i == 0) continue;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), *got), expected[i]);
    // After the whole entry has been given, the next read must answer 0, not fail.
    auto end = reader.read(buffer);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, 0u);
  }
}

}  // namespace
}  // namespace pellaro::zip
