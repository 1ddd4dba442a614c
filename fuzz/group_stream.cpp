// The file-by-file engine's stream parser over one group request: the input is four bytes that
// choose how the body is split into blocks, then an archive. Every game file of the archive is
// asked for in one group, and the body is fed three times into fresh staging folders: as one
// block, in blocks of random sizes, and as one block followed by the rest of the archive. The
// three runs must end alike (the same answer, the same files fetched with the same bytes),
// since the parser may neither depend on where blocks end nor read past the range's data end;
// and every fetched file must have its entry's size and CRC-32.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "delta/group_receiver.h"
#include "delta/plan.h"
#include "fuzz_check.h"
#include "zip/crc32.h"
#include "zip/directory.h"
#include "zip/source.h"

namespace {

namespace stdfs = std::filesystem;
using namespace pellaro;

const stdfs::path& work_folder() {
  static const stdfs::path folder = stdfs::temp_directory_path() / ("pellaro-fuzz-group-" + std::to_string(getpid()));
  return folder;
}

// A small generator of block sizes: from 1 byte up to 64 KiB, small sizes as likely as large.
class BlockSizes {
 public:
  explicit BlockSizes(std::uint32_t seed) : state_(seed | 1) {}
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    const unsigned bits = state_ % 17;
    return 1 + (state_ >> 5) % (std::size_t{1} << bits);
  }

 private:
  std::uint32_t state_;
};

struct Run {
  std::string answer;                         // "ok" or the first failure's code and message
  bool complete = false;
  std::map<std::size_t, std::string> fetched;  // entry index → staged bytes (a link's target)

  bool operator==(const Run&) const = default;
};

std::string staged_bytes(const stdfs::path& path) {
  if (stdfs::is_symlink(path)) return "-> " + stdfs::read_symlink(path).string();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

template <class Blocks>
Run receive(const std::vector<DeltaEntry>& entries, const std::vector<std::size_t>& group,
            std::span<const std::uint8_t> body, const stdfs::path& folder, Blocks next_block) {
  stdfs::create_directories(folder);
  zip::Destination staging(folder, zip::Destination::LinksOnTheWay::replace);
  zip::PushInflater inflater;
  Run run{"ok", false, {}};
  // Read as soon as it is whole: a later entry of the same name replaces it.
  GroupReceiver receiver(entries, group, entries[group.front()].local_header_offset, staging, inflater,
                         [&](std::size_t index) {
                           PELLARO_FUZZ_CHECK(!run.fetched.contains(index));
                           stdfs::path path = folder;
                           for (const auto& name : entries[index].path) path /= name;
                           run.fetched[index] = staged_bytes(path);
                         });
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t length = std::min(next_block(), body.size() - at);
    if (auto fed = receiver.feed(body.subspan(at, length)); !fed) {
      run.answer = std::string(error_code_text(fed.error().code)) + ": " + fed.error().message;
      break;
    }
    at += length;
  }
  run.complete = receiver.complete();
  receiver.abandon();
  return run;
}

// The run as text, printed when a property fails.
void print(const char* name, const Run& run) {
  std::fprintf(stderr, "%s: %s, %s\n", name, run.answer.c_str(), run.complete ? "complete" : "incomplete");
  for (const auto& [index, bytes] : run.fetched) std::fprintf(stderr, "  entry %zu: %zu bytes\n", index, bytes.size());
}

void check_fetched_files(const std::vector<DeltaEntry>& entries, const Run& run) {
  for (const auto& [index, bytes] : run.fetched) {
    const DeltaEntry& entry = entries[index];
    if (entry.is_symlink()) continue;
    PELLARO_FUZZ_CHECK(bytes.size() == entry.uncompressed_size);
    const auto crc = zip::crc32_update(0, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    PELLARO_FUZZ_CHECK(crc == entry.crc32);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t seed = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                             static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
  const auto archive = std::span(data + 4, size - 4);

  zip::MemorySource source(archive);
  auto directory = zip::read_directory(source);
  if (!directory) return 0;
  const auto entries = build_delta_entries(directory->entries, "run.sh");
  std::vector<std::size_t> group;
  for (std::size_t i = 0; i < entries.size(); ++i) group.push_back(i);
  sort_by_offset(entries, group);
  if (group.empty()) return 0;
  // The engine refuses a group with a range that cannot hold its local header before asking.
  for (std::size_t i : group)
    if (!entries[i].range_holds_header()) return 0;
  const std::uint64_t first = entries[group.front()].local_header_offset;
  const std::uint64_t end = entries[group.back()].data_end;
  if (first >= archive.size()) return 0;
  // A range beyond the archive's end comes back short, as from a server that cut it.
  const auto body = archive.subspan(first, std::min<std::uint64_t>(end, archive.size()) - first);
  const auto with_rest = archive.subspan(first);

  const stdfs::path& work = work_folder();
  stdfs::remove_all(work);
  const Run whole = receive(entries, group, body, work / "whole", [] { return SIZE_MAX; });
  BlockSizes sizes(seed);
  const Run split = receive(entries, group, body, work / "split", [&] { return sizes.next(); });
  const Run longer = receive(entries, group, with_rest, work / "longer", [] { return SIZE_MAX; });
  stdfs::remove_all(work);

  if (split != whole || longer != whole) {
    for (std::size_t i : group)
      std::fprintf(stderr, "entry %zu %s: range %llu-%llu, method %u, sizes %llu/%llu%s\n", i, entries[i].rel.c_str(),
                   static_cast<unsigned long long>(entries[i].local_header_offset),
                   static_cast<unsigned long long>(entries[i].data_end), entries[i].method,
                   static_cast<unsigned long long>(entries[i].compressed_size),
                   static_cast<unsigned long long>(entries[i].uncompressed_size), entries[i].is_symlink() ? ", link" : "");
    print("one block", whole);
    print("random blocks", split);
    print("with the rest of the archive", longer);
  }
  PELLARO_FUZZ_CHECK(split == whole);
  PELLARO_FUZZ_CHECK(longer == whole);
  check_fetched_files(entries, whole);
  return 0;
}
