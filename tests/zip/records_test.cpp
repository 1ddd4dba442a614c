/*
 * Checks the low-level record readers that work on byte spans: the backward search for the end
 * record signature, the end and ZIP64 records, parsing of central-directory records with their
 * ZIP64 extra values and data ends, and the overlap check on entries. It also covers lossy UTF-8
 * name decoding, local headers, and the mode, link, folder and encryption answers for an entry.
 * Records are put together field by field with put16, put32 and put64, so each case fixes exact
 * byte positions and values.
 */
#include "zip/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.h"
#include "zip/zip_writer.h"

namespace pellaro::zip {
namespace {

using zip_writer::bytes_of;
using zip_writer::put16;
using zip_writer::put32;
using zip_writer::put64;

const std::string end_signature = "PK\x05\x06";

// find_end_of_central_directory searches from `start` down to `lowest`, both included, and answers
// the highest offset whose four bytes are the signature.
TEST(FindEndOfCentralDirectory, AnswersTheHighestSignatureWithinTheBounds) {
  // Signatures at 2 and 10; the buffer is 16 bytes long.
  std::string bytes = "..PK\x05\x06....PK\x05\x06..";
  struct Case {
    std::size_t start, lowest;
    std::optional<std::size_t> found;
  } cases[] = {
      {15, 0, 10},           // the one nearest the end wins
      {9, 0, 2},             // start below the later one
      {15, 3, 10},
      {9, 3, std::nullopt},  // lowest above the earlier one
      {2, 2, 2},             // both bounds are included
      {100, 11, std::nullopt},  // offsets whose four bytes run past the end are not compared
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_end_of_central_directory(bytes_of(bytes), c.start, c.lowest), c.found)
        << c.start << " " << c.lowest;
  EXPECT_EQ(find_end_of_central_directory({}, 0, 0), std::nullopt);
}

TEST(EndRecords, ReadTheFieldsAndTheZip64Markers) {
  // The record stops after the directory offset, 20 bytes in all, with no comment length field,
  // and is still read.
  std::string bytes = end_signature;
  put16(bytes, 0);
  put16(bytes, 0);
  put16(bytes, 7);
  put16(bytes, 7);
  put32(bytes, 300);
  put32(bytes, 1000);
  auto record = read_end_record(bytes_of(bytes), 0);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->entry_count, 7);
  EXPECT_EQ(record->directory_size, 300u);
  EXPECT_EQ(record->directory_offset, 1000u);
  EXPECT_FALSE(record->needs_zip64());
  // The fields are entry count, directory size and directory offset. Any one of them at its
  // all-ones maximum calls for ZIP64 values.
  EXPECT_TRUE((EndRecord{0xFFFF, 1, 1}).needs_zip64());
  EXPECT_TRUE((EndRecord{1, 0xFFFFFFFF, 1}).needs_zip64());
  EXPECT_TRUE((EndRecord{1, 1, 0xFFFFFFFF}).needs_zip64());
  // The directory offset's last byte missing.
  EXPECT_FALSE(read_end_record(bytes_of(bytes.substr(0, 19)), 0));
}

TEST(Zip64Records, NeedTheirSignaturesAndAllTheirBytes) {
  // The 20-byte locator: signature, disk number, 64-bit offset of the ZIP64 end record, and disk
  // count.
  std::string locator;
  put32(locator, zip64_locator_signature);
  put32(locator, 0);
  put64(locator, 0x123456789);
  put32(locator, 1);
  std::string tail = locator + end_signature;
  // The second argument is where the end record starts. The locator must end there, so 19 leaves
  // too little room before it, and 21 works once one byte is put in front.
  EXPECT_EQ(read_zip64_locator(bytes_of(tail), 20), 0x123456789u);
  EXPECT_EQ(read_zip64_locator(bytes_of(tail), 19), std::nullopt);  // no room before the end record
  EXPECT_EQ(read_zip64_locator(bytes_of("X" + tail), 21), 0x123456789u);
  std::string wrong = tail;
  wrong[0] = 'Q';
  EXPECT_EQ(read_zip64_locator(bytes_of(wrong), 20), std::nullopt);

  // The 56-byte ZIP64 end record: signature, a record size of 44 (56 minus the 12 bytes of
  // signature and size field), versions, two disk numbers, two entry counts, the directory size
  // and the directory offset.
  std::string record;
  put32(record, zip64_end_record_signature);
  put64(record, 44);
  put32(record, 0);
  put32(record, 0);
  put32(record, 0);
  put64(record, 70000);
  put64(record, 70000);
  put64(record, 5000000000);
  put64(record, 6000000000);
  ASSERT_EQ(record.size(), 56u);
  auto parsed = read_zip64_end_record(bytes_of(record));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->entry_count, 70000u);
  EXPECT_EQ(parsed->directory_size, 5000000000u);
  EXPECT_EQ(parsed->directory_offset, 6000000000u);
  // Every one of the 56 bytes is needed, and so is the signature.
  EXPECT_FALSE(read_zip64_end_record(bytes_of(record.substr(0, 55))));
  record[0] = 'Q';
  EXPECT_FALSE(read_zip64_end_record(bytes_of(record)));
}

// One central-directory record with the given fields.
struct Record {
  std::string name = "file";
  std::uint32_t local_offset = 0;
  std::uint32_t size = 10;
  std::uint32_t compressed = 5;
  std::string extra{};
  std::string comment{};
  std::uint8_t host = 3;
  std::uint32_t external = 0100644u << 16;
  std::uint16_t flags = 0x0800;
};

// The 46 fixed bytes come first, then the name, extra field and comment. Version-made-by carries
// the host in its high byte and 20 in its low byte, and the disk number and internal attributes
// are zero.
std::string central_record(const Record& r) {
  std::string out;
  put32(out, central_record_signature);
  put16(out, (std::uint32_t{r.host} << 8) | 20);
  put16(out, 20);
  put16(out, r.flags);
  put16(out, 8);       // method
  put32(out, 0);       // time and date
  put32(out, 0xCAFEF00D);
  put32(out, r.compressed);
  put32(out, r.size);
  put16(out, static_cast<std::uint32_t>(r.name.size()));
  put16(out, static_cast<std::uint32_t>(r.extra.size()));
  put16(out, static_cast<std::uint32_t>(r.comment.size()));
  put16(out, 0);
  put16(out, 0);
  put32(out, r.external);
  put32(out, r.local_offset);
  return out + r.name + r.extra + r.comment;
}

TEST(ParseCentralDirectory, ReadsTheFieldsOfEachRecord) {
  std::string bytes = central_record({.name = "Game/run", .local_offset = 0, .size = 10,
                                      .compressed = 5, .comment = "note"}) +
                      central_record({.name = "Game/", .local_offset = 77, .size = 0,
                                      .compressed = 0, .host = 0, .external = 0x10});
  // The second argument is the directory offset, which serves as the data end of the record with
  // the highest local header.
  auto entries = parse_central_directory(bytes_of(bytes), 500);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  const auto& first = (*entries)[0];
  EXPECT_EQ(first.name, "Game/run");
  EXPECT_TRUE(first.made_on_unix);
  EXPECT_EQ(first.unix_mode, 0100644u);
  EXPECT_EQ(first.uncompressed_size, 10u);
  EXPECT_EQ(first.compressed_size, 5u);
  EXPECT_EQ(first.crc32, 0xCAFEF00Du);
  EXPECT_EQ(first.method, 8);
  EXPECT_EQ(first.flags, 0x0800);
  // The first entry's data ends at the next local header, offset 77, and the second, being last,
  // ends at the directory offset 500.
  EXPECT_EQ(first.data_end, 77u);
  const auto& second = (*entries)[1];
  EXPECT_FALSE(second.made_on_unix);
  EXPECT_EQ(second.external_attributes, 0x10u);
  EXPECT_EQ(second.local_header_offset, 77u);
  EXPECT_EQ(second.data_end, 500u);
}

// A data end is the next strictly higher local header offset. Both records at 100 therefore end at
// the directory offset 500, not at each other.
TEST(ParseCentralDirectory, DataEndsAreTheNextHigherLocalHeader) {
  std::string bytes = central_record({.local_offset = 0}) + central_record({.local_offset = 100}) +
                      central_record({.local_offset = 100});
  auto entries = parse_central_directory(bytes_of(bytes), 500);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].data_end, 100u);
  EXPECT_EQ((*entries)[1].data_end, 500u);
  EXPECT_EQ((*entries)[2].data_end, 500u);
}

TEST(ParseCentralDirectory, StopsQuietlyAtADamagedSignature) {
  std::vector<std::string> records;
  std::string bytes;
  for (std::uint32_t i = 0; i < 10; ++i) {
    std::string record = central_record({.name = "f" + std::to_string(i), .local_offset = i * 50});
    // Records 0 to 5 are kept and everything from the damaged signature on is dropped, without an
    // error.
    if (i == 6) record[0] = 'X';
    bytes += record;
  }
  auto entries = parse_central_directory(bytes_of(bytes), 1000);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 6u);

  bytes[0] = 'X';
  auto none = parse_central_directory(bytes_of(bytes), 1000);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // 45 bytes cannot hold a 46-byte fixed record, so the answer is an empty list rather than a
  // failure.
  auto too_short = parse_central_directory(bytes_of(std::string(45, 'P')), 0);
  ASSERT_TRUE(too_short);
  EXPECT_TRUE(too_short->empty());
}

// A ZIP64 extra block has header id 1 and a length of 8 bytes for each 64-bit value.
std::string zip64_block(std::vector<std::uint64_t> values) {
  std::string block;
  put16(block, 1);
  put16(block, static_cast<std::uint32_t>(values.size() * 8));
  for (auto value : values) put64(block, value);
  return block;
}

TEST(ParseCentralDirectory, TakesMarkedValuesFromTheZip64Block) {
  std::string other_block;
  put16(other_block, 0x5455);  // a timestamp block comes first and is skipped
  put16(other_block, 5);
  other_block += "12345";
  // Only the uncompressed size and the offset are marked: the block holds those two, in order.
  std::string bytes = central_record({.local_offset = 0xFFFFFFFF, .size = 0xFFFFFFFF,
                                      .compressed = 1234,
                                      .extra = other_block + zip64_block({5000000000, 7000000000})});
  auto entries = parse_central_directory(bytes_of(bytes), 8000000000);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].uncompressed_size, 5000000000u);
  EXPECT_EQ((*entries)[0].compressed_size, 1234u);
  EXPECT_EQ((*entries)[0].local_header_offset, 7000000000u);
  EXPECT_EQ((*entries)[0].data_end, 8000000000u);
}

TEST(ParseCentralDirectory, FailsOnARecordCutShort) {
  std::string whole = central_record({.name = "name", .extra = "\x01\x02\x03\x04"});
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      // A first record of 46 bytes whose name runs past the end.
      {"name", whole.substr(0, 48)},
      {"extra field", whole.substr(0, 52)},
      {"ZIP64 value", central_record({.size = 0xFFFFFFFF, .extra = zip64_block({})}) },
      {"second record", central_record({}) + whole.substr(0, 47)},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(parse_central_directory(bytes_of(c.bytes), 0)) << c.what;
}

// Each record takes at least 30 + its name's bytes + its compressed size (+ 12 with a data
// descriptor); the name is "file" unless a case says otherwise, so 34 + the compressed size.
TEST(RecordsOverlap, WhenAnEntryRunsIntoAnotherLocalHeaderOrTheDirectory) {
  // 0x0808 is the data-descriptor bit 3 together with the UTF-8 name bit.
  const std::uint16_t descriptor = 0x0808;
  const std::string zip64_compressed = zip64_block({0xFFFFFFFFFFFFFFF0u});
  struct Case {
    const char* what;
    std::vector<Record> records;
    std::uint64_t directory;
    bool overlap;
  };
  // A record at `offset` with `compressed` bytes of data.
  auto at = [](std::uint32_t offset, std::uint32_t compressed, Record record = {}) {
    record.local_offset = offset;
    record.compressed = compressed;
    return record;
  };
  const std::vector<Case> cases = {
      {"entries that meet exactly", {at(0, 66), at(100, 5)}, 139, false},
      {"room between the entries", {at(0, 10), at(100, 5)}, 200, false},
      {"listed out of offset order", {at(100, 5), at(0, 66)}, 139, false},
      {"data one byte into the next local header", {at(0, 67), at(100, 5)}, 139, true},
      {"the same, listed out of order", {at(100, 5), at(0, 67)}, 139, true},
      {"a local header inside another entry's data", {at(0, 200), at(50, 5)}, 300, true},
      {"the last entry's data one byte into the directory", {at(0, 66), at(100, 6)}, 139, true},
      {"two records of one local header", {at(0, 5), at(0, 5)}, 100, true},
      {"a local header at the directory", {at(0, 5), at(100, 0)}, 100, true},
      {"a local header past the directory", {at(0, 5), at(200, 5)}, 100, true},
      {"a data descriptor with room", {at(0, 66, {.flags = descriptor}), at(112, 5)}, 151, false},
      {"a data descriptor one byte into the next local header", {at(0, 67, {.flags = descriptor}), at(112, 5)}, 151,
       true},
      {"a longer name", {at(0, 66, {.name = "a longer name"}), at(100, 5)}, 139, true},
      {"an ill-formed name counts by its bytes", {at(0, 66, {.name = "\xFF\xFF\xFF\xFF"}), at(100, 5)}, 139, false},
      {"a ZIP64 compressed size near 2^64", {at(0, 0xFFFFFFFF, {.extra = zip64_compressed}), at(100, 5)}, 139, true},
  };

  for (const auto& c : cases) {
    std::string bytes;
    for (const auto& record : c.records) bytes += central_record(record);
    auto entries = parse_central_directory(bytes_of(bytes), c.directory);
    ASSERT_TRUE(entries) << c.what;
    ASSERT_EQ(entries->size(), c.records.size()) << c.what;
    EXPECT_EQ(records_overlap(*entries), c.overlap) << c.what;
  }
}

TEST(ParseCentralDirectory, ReplacesIllFormedNameBytes) {
  auto entries = parse_central_directory(
      bytes_of(central_record({.name = std::string("caf\xC3\xA9-\xFF-\xE2\x82", 10)})), 0);
  ASSERT_TRUE(entries);
  EXPECT_EQ((*entries)[0].name, "caf\xC3\xA9-\xEF\xBF\xBD-\xEF\xBF\xBD");
}

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedPart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
    bool valid;
  } cases[] = {
      {"plain", "plain", true},
      {"\xF0\x9F\x8E\xAE", "\xF0\x9F\x8E\xAE", true},  // four bytes
      {"a\x80" "b", "a" + r + "b", false},              // lone continuation
      {"\xC0\xAF", r + r, false},                       // overlong
      {"\xED\xA0\x80", r + r + r, false},               // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r, false},       // above U+10FFFF
      {"\xE2\x82" "x", r + "x", false},                 // cut sequence counts once
      {"\xF0\x9F\x8E", r, false},                       // cut at the end
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  // Each case fixes both the lossy decoding and the validity answer. A NUL byte is valid and kept
  // as it is.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
  }
}

TEST(LocalHeader, GivesWhereTheDataStarts) {
  std::string archive = zip_writer::make_zip({zip_writer::unix_file("dir/name", "data")});
  auto header = read_local_header(bytes_of(archive));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->method, 8);
  // 30 fixed bytes plus the 8-byte name "dir/name" give where the data starts.
  EXPECT_EQ(header->data_start(), 30u + 8u);
  EXPECT_FALSE(read_local_header(bytes_of(archive.substr(0, 29))));
  // One byte in front moves the signature off offset 0, so no header is read.
  EXPECT_FALSE(read_local_header(bytes_of("X" + archive)));
}

TEST(EntryMode, ComesFromTheHostAndTheAttributes) {
  struct Case {
    std::uint8_t host;
    std::uint32_t external;
    std::optional<std::uint32_t> mode;
    bool link;
  } cases[] = {
      {3, 0100755u << 16, 0100755, false},
      {3, 0120777u << 16, 0120777, true},
      {3, 0160755u << 16, 0160755, true},  // holds every bit of the link type
      {3, 0140755u << 16, 0140755, false}, // a socket holds only one of them
      {3, 0x20, 0, false},                 // only MS-DOS bits from a Unix host
      {3, 0, std::nullopt, false},
      {0, 0x20, 0100664, false},           // archive bit: a file
      {0, 0x21, 0100444, false},           // read-only file
      {0, 0x10, 0040775, false},           // folder
      {0, 0x11, 0040555, false},
      {0, 0, std::nullopt, false},
      {10, 0x20, std::nullopt, false},     // another system
  };
  for (const auto& c : cases) {
    CentralDirectoryEntry entry;
    entry.host_system = c.host;
    entry.made_on_unix = c.host == 3;
    entry.external_attributes = c.external;
    entry.unix_mode = c.external >> 16;
    EXPECT_EQ(entry_mode(entry), c.mode) << int(c.host) << " " << c.external;
    EXPECT_EQ(is_symlink(entry), c.link) << int(c.host) << " " << c.external;
  }
}

TEST(EntryKinds, FoldersByTheirNameAndEncryptionByEitherFlag) {
  CentralDirectoryEntry entry;
  // A name ending in either slash is a folder; the empty name is not.
  for (auto [name, folder] : {std::pair{"a/", true}, {"a\\", true}, {"a", false}, {"", false}}) {
    entry.name = name;
    EXPECT_EQ(is_folder(entry), folder) << name;
  }
  // Flag bit 0 or bit 6 marks encryption. 0x0808, the data-descriptor and UTF-8 bits, does not.
  for (auto [flags, encrypted] : {std::pair{0x0000, false}, {0x0001, true}, {0x0040, true},
                                  {0x0808, false}}) {
    entry.flags = static_cast<std::uint16_t>(flags);
    EXPECT_EQ(is_encrypted(entry), encrypted) << flags;
  }
}

}  // namespace
}  // namespace pellaro::zip
