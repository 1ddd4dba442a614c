/*
 * Tests the planning helpers of the delta update. They turn central directory records into entries
 * with cleaned relative paths and decide per entry whether the local copy is right, must be
 * fetched, or must be read to check. They also order the needed entries by archive offset and join
 * them into groups, read the total out of a Content-Range value, and build manifests and compare
 * them by place. The local helpers make records that carry only a name and an offset, and pull out
 * each entry's `rel`.
 */
#include "delta/plan.h"

#include <gtest/gtest.h>

#include "delta/remote_directory.h"

namespace pellaro {
namespace {

// Every other field keeps its default, so these tests depend only on names and offsets.
zip::CentralDirectoryEntry record(std::string name, std::uint64_t offset = 0) {
  zip::CentralDirectoryEntry entry;
  entry.name = std::move(name);
  entry.local_header_offset = offset;
  return entry;
}

std::vector<zip::CentralDirectoryEntry> records(const std::vector<std::string>& names) {
  std::vector<zip::CentralDirectoryEntry> found;
  for (const auto& name : names) found.push_back(record(name));
  return found;
}

std::vector<std::string> rels(const std::vector<DeltaEntry>& entries) {
  std::vector<std::string> found;
  for (const auto& entry : entries) found.push_back(entry.rel);
  return found;
}

TEST(BuildDeltaEntries, TakeTheTopFolderOnlyWhenItIsTheOnlyOneAndHoldsTheProgram) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string executable;
    std::vector<std::string> rels;
    bool executable_found;
  };
  // In the first case Game/ is dropped even with __MACOSX and a top .DS_Store beside it. In the
  // unsafe case "../x", "/abs", "" and "dir/" are left out, while "a/../b" stays inside and
  // becomes b. In the last case a then a/b keeps a/b, x/y then x keeps x, the folder record d//
  // leaves no d, and the repeated f appears once.
  const std::vector<Case> cases = {
      {"one top folder holding a bundle",
       {"Game/", "Game/Game.app/Contents/MacOS/Game", "Game/.DS_Store", "__MACOSX/Game/._x", ".DS_Store"},
       "Game.app", {"Game.app/Contents/MacOS/Game", ".DS_Store"}, true},
      {"a bundle named with a trailing slash", {"Game.app/Contents/MacOS/Game"}, "Game.app/",
       {"Game.app/Contents/MacOS/Game"}, true},
      {"files at the top beside a resource fork tree", {"run.sh", "data/1", "__MACOSX/._run.sh"}, "run.sh",
       {"run.sh", "data/1"}, true},
      {"two top folders keep their names", {"A/run.sh", "B/x"}, "run.sh", {"A/run.sh", "B/x"}, false},
      {"two top folders with the program named through one", {"A/run.sh", "B/x"}, "A/run.sh",
       {"A/run.sh", "B/x"}, true},
      {"unsafe and folder names are left out, the rest keyed by place",
       {"run.sh", "../x", "/abs", "./dot", "a/../b", "dir/", "", "ok//inner/./x"}, "run.sh",
       {"run.sh", "dot", "b", "ok/inner/x"}, true},
      {"the top folder itself is not a file", {"T", "T/", "T/run.sh"}, "run.sh", {"run.sh"}, true},
      {"where entries meet, what unpacking leaves", {"run.sh", "a", "a/b", "x/y", "x", "d", "d//", "f", "f"},
       "run.sh", {"run.sh", "a/b", "x", "f"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = build_delta_entries(records(c.names), c.executable);
    EXPECT_EQ(rels(entries), c.rels);
    // With two top folders kept, plain "run.sh" names nothing, and "A/run.sh" is needed to find
    // the program.
    EXPECT_EQ(executable_among(entries, c.executable), c.executable_found);
  }
  // With the program named "ok", the lone top folder ok is kept, and `path` holds the cleaned
  // components of ok//inner/./x.
  auto entries = build_delta_entries(records({"ok//inner/./x"}), "ok");
  EXPECT_EQ(entries.at(0).path, (std::vector<std::string>{"ok", "inner", "x"}));
}

// The expectations show that `check_all` sends links to needed and files to to_check. A file of
// the right size with an equal stored pair is right without being read. A refused link that is
// missing counts as right only while the stored pair is equal and not everything is checked.
TEST(Classify, TrustsTheManifestOnlyInUpdateMode) {
  DeltaEntry file;
  file.uncompressed_size = 10;
  file.crc32 = 7;
  DeltaEntry link = file;
  link.made_on_unix = true;
  // 0120777 is the Unix symlink type bits with 0777 permissions, which together with
  // `made_on_unix` marks the entry as a link.
  link.unix_mode = 0120777;
  using Kind = LocalState::Kind;
  // `same` matches the entry's size 10 and CRC 7, while `other_crc` differs only in the CRC.
  const ManifestPair same = std::pair{10ull, 7u}, other_crc = std::pair{10ull, 8u};
  struct Case {
    const char* name;
    const DeltaEntry& entry;
    LocalState local;
    ManifestPair stored;
    bool check_all;
    Verdict verdict;
    bool known_refused = false;
  };
  const std::vector<Case> cases = {
      {"link with equal pair", link, {Kind::symlink}, same, false, Verdict::right},
      {"link checked all", link, {Kind::symlink}, same, true, Verdict::needed},
      {"link without pair", link, {Kind::symlink}, std::nullopt, false, Verdict::needed},
      {"link where a file stands", link, {Kind::file, 10}, same, false, Verdict::needed},
      {"link deleted, with equal pair", link, {Kind::missing}, same, false, Verdict::needed},
      {"link refused, with equal pair", link, {Kind::missing}, same, false, Verdict::right, true},
      {"link refused, without pair", link, {Kind::missing}, std::nullopt, false, Verdict::needed, true},
      {"link refused, checked all", link, {Kind::missing}, same, true, Verdict::needed, true},
      {"link refused, but a link stands there", link, {Kind::symlink}, same, false, Verdict::right, true},
      {"file missing", file, {Kind::missing}, same, false, Verdict::needed},
      {"folder in a file's place", file, {Kind::other}, same, false, Verdict::needed},
      {"file of another size", file, {Kind::file, 9}, same, false, Verdict::needed},
      {"file with equal pair", file, {Kind::file, 10}, same, false, Verdict::right},
      {"file with another CRC in the manifest", file, {Kind::file, 10}, other_crc, false, Verdict::needed},
      {"file without manifest", file, {Kind::file, 10}, std::nullopt, false, Verdict::to_check},
      {"file checked all", file, {Kind::file, 10}, same, true, Verdict::to_check},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify(c.entry, c.local, c.stored, c.check_all, c.known_refused), c.verdict);
  }
}

TEST(PlanGroups, JoinEntriesWithinTheGapAndSkipFetchedOnes) {
  auto entry = [](std::uint64_t first, std::uint64_t end) {
    DeltaEntry made;
    made.local_header_offset = first;
    made.data_end = end;
    return made;
  };
  // Given offsets 300000, 0 and 1000, sorting turns needed {0,1,2} into {1,2,0}.
  std::vector<DeltaEntry> apart = {entry(300000, 301000), entry(0, 1000), entry(1000, 5000)};
  std::vector<std::size_t> needed = {0, 1, 2};
  sort_by_offset(apart, needed);
  EXPECT_EQ(needed, (std::vector<std::size_t>{1, 2, 0}));
  std::vector<bool> none(3, false);
  // Entries 1 and 2 touch (0 to 1000, then 1000 to 5000) and are joined. Entry 0 starts 295000
  // bytes after 5000 and stands alone.
  EXPECT_EQ(plan_groups(apart, needed, none), (std::vector<std::vector<std::size_t>>{{1, 2}, {0}}));

  // Here the gap from 5000 to 266000 is 261000 and is joined, while below, 1000 to 266000 is
  // 265000 and splits. These expectations hold only while `group_gap` lies between the two.
  std::vector<DeltaEntry> near = {entry(0, 1000), entry(1000, 5000), entry(266000, 267000)};
  EXPECT_EQ(plan_groups(near, {0, 1, 2}, none), (std::vector<std::vector<std::size_t>>{{0, 1, 2}}));
  std::vector<DeltaEntry> just_beyond = {entry(0, 5000), entry(5000 + group_gap + 1, 270000)};
  EXPECT_EQ(plan_groups(just_beyond, {0, 1}, {false, false}).size(), 2u);
  // An already fetched entry is skipped, and the remaining entries 1 and 2 still form one group.
  EXPECT_EQ(plan_groups(near, {0, 1, 2}, {true, false, false}),
            (std::vector<std::vector<std::size_t>>{{1, 2}}));
  // Without the middle entry the first and the last are too far apart.
  EXPECT_EQ(plan_groups(near, {0, 1, 2}, {false, true, false}),
            (std::vector<std::vector<std::size_t>>{{0}, {2}}));
}

TEST(ContentRangeTotal, ReadsTheNumberAfterTheLastSlash) {
  // Only the text after the last slash counts, and a value with no slash is read whole. A leading
  // + is accepted, while *, an empty value, a sign alone, a minus or an exponent give nothing. The
  // largest 64-bit value is read, and one more overflows to nothing. A tab may separate the parts,
  // but a control byte or a non-ASCII byte after the number rejects the value, and so does a
  // missing header.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>> cases = {
      {"bytes 0-99/100", 100},
      {"bytes 0-99/+100", 100},
      {"100", 100},
      {"bytes 0-99/*", std::nullopt},
      {"bytes 0-99/", std::nullopt},
      {"bytes 0-99/+", std::nullopt},
      {"bytes 0-99/-", std::nullopt},
      {"bytes 0-99/-100", std::nullopt},
      {"bytes 0-99/1e3", std::nullopt},
      {"bytes 0-99/18446744073709551615", 18446744073709551615ull},
      {"bytes 0-99/18446744073709551616", std::nullopt},
      {"bytes\t0-99/7", 7},
      {std::string("bytes 0-99/7\x01", 13), std::nullopt},
      {"bytes 0-99/7\xC3\xA9", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, total] : cases) {
    SCOPED_TRACE(value.value_or("<none>"));
    EXPECT_EQ(content_range_total(value), total);
  }
}

TEST(ManifestOfABuild, KeysByRelativePathWithTheLaterEntryWinning) {
  std::vector<DeltaEntry> entries(3);
  entries[0].rel = "b";
  entries[0].uncompressed_size = 1;
  entries[1].rel = "a";
  entries[1].uncompressed_size = 2;
  entries[2].rel = "b";
  entries[2].uncompressed_size = 3;
  // The two "b" entries collide, and the later one's size 3 is kept. CRCs are 0 because they were
  // never set.
  auto manifest = build_manifest(entries, "2.0");
  EXPECT_EQ(manifest, (Manifest{"2.0", {{"a", {2, 0}}, {"b", {3, 0}}}, {}}));
  // Places, not keys, are compared; keys that name no place below the game folder name nothing.
  Manifest stored{"1.0", {{"a", {2, 0}}, {"./b", {1, 1}}, {"../up", {1, 1}}, {"b//", {1, 1}}, {"gone", {1, 1}},
                          {"lib//x", {1, 1}}, {"./went", {1, 1}}, {"x/../b", {1, 1}}}, {}};
  using Paths = std::vector<std::vector<std::string>>;
  // Stored keys are cleaned before comparing. "./b", "b//" and "x/../b" all name b, which the new
  // build still has, and "../up" names no place below the game folder. That leaves went, gone and
  // lib/x.
  EXPECT_EQ(removed_paths(stored, manifest), (Paths{{"went"}, {"gone"}, {"lib", "x"}}));
  // Without a stored manifest nothing is reported as removed.
  EXPECT_TRUE(removed_paths(std::nullopt, manifest).empty());
}

// A manifest of an older version may spell a place otherwise than the listing does now.
TEST(ManifestOfABuild, AStoredManifestIsReadByPlaceAndAPlaceListedWithTwoPairsIsNotTrusted) {
  using Pair = std::pair<std::uint64_t, std::uint32_t>;
  // "data//a.txt" and "./run.sh" clean to data/a.txt and run.sh. "same" and "same/." are one place
  // with equal pairs, and "../up" is dropped, which leaves four places. The keys of
  // `refused_links` are cleaned too, so "b//" becomes b.
  Manifest stored{"1.0", {{"data//a.txt", {1, 2}}, {"x", {3, 4}}, {"x/", {5, 6}}, {"same", {7, 8}},
                          {"same/.", {7, 8}}, {"../up", {1, 1}}, {"./run.sh", {9, 9}}}, {{"b//", "x"}}};
  auto plain = with_plain_keys(stored);
  EXPECT_EQ(plain.version, "1.0");
  EXPECT_EQ(plain.files.size(), 4u);
  EXPECT_EQ(plain.files.at("data/a.txt"), (Pair{1, 2}));
  EXPECT_EQ(plain.files.at("run.sh"), (Pair{9, 9}));
  EXPECT_EQ(plain.files.at("same"), (Pair{7, 8}));
  // x is still listed, but "x" and "x/" carried different pairs, so the pair it is given matches
  // neither and a file there is not trusted.
  EXPECT_NE(plain.files.at("x"), (Pair{3, 4}));
  EXPECT_NE(plain.files.at("x"), (Pair{5, 6}));
  EXPECT_EQ(plain.refused_links, (std::map<std::string, std::string>{{"b", "x"}}));
}

}  // namespace
}  // namespace pellaro
