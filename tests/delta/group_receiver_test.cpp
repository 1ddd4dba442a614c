/*
 * Tests the group receiver, which takes the bytes of one run of archive entries, from the first
 * entry's local header to the last entry's data end, and stages each entry into a folder, whatever
 * the size of the blocks the bytes arrive in. The fixture builds an archive, reads its directory
 * into delta entries, and makes one group of every entry. `receive` then slices the archive at
 * that group's span and feeds the slice. Its callback logs each finished index in `fetched`.
 * Damage cases alter the bytes or the entries before feeding and check which error code comes
 * back.
 */
#include "delta/group_receiver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "delta/plan.h"
#include "support/test_bytes.h"
#include "zip/directory.h"
#include "zip/source.h"
#include "zip/zip_writer.h"

namespace pellaro {
namespace {

namespace stdfs = std::filesystem;
using zip_writer::Entry;
using zip_writer::unix_file;
using zip_writer::unix_link;

class GroupReceiverTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in the buffer in place, so each fixture gets its own folder; a
  // failure throws rather than leaving `staging_root` empty.
  GroupReceiverTest() {
    std::string pattern = (stdfs::temp_directory_path() / "pellaro-group-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    staging_root = pattern;
  }
  ~GroupReceiverTest() override { stdfs::remove_all(staging_root); }

  // The archive's game files, and the group of all of them.
  void load(const std::string& made) {
    archive = made;
    zip::MemorySource source(zip_writer::bytes_of(archive));
    auto directory = zip::read_directory(source);
    ASSERT_TRUE(directory.ok());
    // Passing "run.sh" as the program lets a single top folder be dropped, so Moon/levels/1.txt in
    // the first test is staged as levels/1.txt.
    entries = build_delta_entries(directory->entries, "run.sh");
    group.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) group.push_back(i);
  }

  // Feeds the group's bytes in blocks of `block`; answers the outcome of the last feed.
  Result<void> receive(std::size_t block, std::optional<std::uint64_t> cut = {}) {
    fetched.clear();
    zip::Destination staging(staging_root, zip::Destination::LinksOnTheWay::replace);
    // The span starts at the group's first local header; a `cut` ends it early, the way a
    // connection that stops would.
    std::uint64_t first = entries[group.front()].local_header_offset;
    std::uint64_t end = cut.value_or(entries[group.back()].data_end);
    GroupReceiver receiver(entries, group, first, staging, inflater,
                           [this](std::size_t index) { fetched.push_back(index); });
    // The slice is relative to `first`, which is why the receiver is also given `first` to map it
    // back to archive offsets.
    auto bytes = zip_writer::bytes_of(archive).subspan(first, end - first);
    for (std::size_t at = 0; at < bytes.size(); at += block) {
      // The min keeps the last block inside the slice, for example a 5000-byte body in blocks of
      // 100 ends with a shorter block.
      auto fed = receiver.feed(bytes.subspan(at, std::min(block, bytes.size() - at)));
      if (!fed) return fed;
    }
    // `complete` is read before `abandon`, so the second check can show that abandoning does not
    // change it.
    complete = receiver.complete();
    receiver.abandon();
    // Letting go of an unfinished file does not make the group whole.
    EXPECT_EQ(receiver.complete(), complete);
    // An early end still counts as success here; only `complete` shows that the group was not
    // whole.
    return {};
  }

  std::string staged(const std::string& rel) const {
    std::ifstream in(staging_root / rel, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  stdfs::path staging_root;
  std::string archive;
  std::vector<DeltaEntry> entries;
  std::vector<std::size_t> group;
  std::vector<std::size_t> fetched;
  bool complete = false;
  // One inflater is kept for the whole fixture and reused by every `receive` call.
  zip::PushInflater inflater;
};

// Blocks of 1 split every header field, 13 lands at uneven places, and 1 MiB delivers the whole
// group in a single feed. The level file is written with mode 0600 yet is expected at 0644, while
// run.sh keeps 0755.
TEST_F(GroupReceiverTest, StagesFilesAndLinksWhateverTheBlocks) {
  Entry deflated_link = unix_link("Moon/latest", "levels/1.txt");
  deflated_link.method = 8;
  Entry described = unix_file("Moon/levels/1.txt", "level one", 0600);
  load(zip_writer::make_zip({unix_file("Moon/run.sh", "#!/bin/sh\n", 0755), described,
                             unix_file("Moon/big.bin", testing::noise(100000), 0644, 0), deflated_link}));
  for (std::size_t block : {std::size_t{1}, std::size_t{13}, std::size_t{1} << 20}) {
    SCOPED_TRACE("blocks of " + std::to_string(block));
    // Clearing the folder between passes keeps files from an earlier block size from satisfying
    // the checks.
    stdfs::remove_all(staging_root);
    ASSERT_TRUE(receive(block).ok());
    EXPECT_TRUE(complete);
    EXPECT_EQ(fetched, group);
    EXPECT_EQ(staged("run.sh"), "#!/bin/sh\n");
    EXPECT_EQ(staged("levels/1.txt"), "level one");
    EXPECT_EQ(staged("big.bin"), testing::noise(100000));
    EXPECT_EQ(stdfs::read_symlink(staging_root / "latest"), "levels/1.txt");
    EXPECT_EQ(stdfs::status(staging_root / "run.sh").permissions() & stdfs::perms::all, stdfs::perms(0755));
    EXPECT_EQ(stdfs::status(staging_root / "levels/1.txt").permissions() & stdfs::perms::all, stdfs::perms(0644));
  }
}

TEST_F(GroupReceiverTest, ABodyCutInsideAFileKeepsTheFilesBeforeIt) {
  load(zip_writer::make_zip({unix_file("run.sh", "#!/bin/sh\n"), unix_file("b", testing::noise(5000), 0644, 0)}));
  // The cut falls 40 bytes past b's local header, long before its 5000 bytes of noise, so run.sh
  // alone is reported.
  ASSERT_TRUE(receive(100, entries[1].local_header_offset + 40).ok());
  EXPECT_FALSE(complete);
  EXPECT_EQ(fetched, std::vector<std::size_t>{0});
  EXPECT_EQ(staged("run.sh"), "#!/bin/sh\n");
}

// Each case damages only entry 1. That is why run.sh, fed first in blocks of 64, is still reported
// before the error.
TEST_F(GroupReceiverTest, RefusesWhatDoesNotFitTheDirectory) {
  struct Case {
    const char* name;
    std::function<void(std::string& archive, std::vector<DeltaEntry>&)> damage;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"local header signature", [](std::string& archive, auto& entries) {
         archive[entries[1].local_header_offset + 1] = 'X';
       }, ErrorCode::corrupted},
      {"content differs from its CRC-32", [](std::string& archive, auto& entries) {
         archive[entries[1].data_end - 1] ^= 1;
       }, ErrorCode::corrupted},
      {"a range too short for a local header", [](std::string&, auto& entries) {
         // 30 bytes is the fixed part of a ZIP local header. The range, which also ends the fed
         // slice, cannot hold b's name.
         entries[1].data_end = entries[1].local_header_offset + 30;
       }, ErrorCode::corrupted},
      {"compressed size beyond the range", [](std::string&, auto& entries) {
         entries[1].compressed_size += 1;
       }, ErrorCode::corrupted},
      {"an unknown compression", [](std::string&, auto& entries) { entries[1].method = 12; },
       ErrorCode::delta_unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The archive is rebuilt each time because every case modifies both the bytes and the entries.
    load(zip_writer::make_zip({unix_file("run.sh", "#!/bin/sh\n"), unix_file("b", testing::noise(500), 0644, 0)}));
    c.damage(archive, entries);
    auto received = receive(64);
    ASSERT_FALSE(received.ok());
    EXPECT_EQ(received.error().code, c.code);
    EXPECT_EQ(fetched, std::vector<std::size_t>{0});
  }
}

}  // namespace
}  // namespace pellaro
