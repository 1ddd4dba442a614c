#pragma once
// The update plan: which archive files belong to the game (relative to the game folder, through
// the archive's top folder when it has one), which of them must be fetched, and how the ones to
// fetch are grouped into ranged requests. Pure rules over values; the engine does the I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "games/archive.h"
#include "games/installed.h"
#include "zip/records.h"

namespace pellaro {

// One file of the archive that belongs to the game.
struct DeltaEntry {
  std::string rel;                 // `path` joined with "/": the manifest key
  std::vector<std::string> path;   // the place unpacking writes it to, below the game folder
  std::string name;                // the full archive name
  bool made_on_unix = false;
  std::uint32_t unix_mode = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint64_t data_end = 0;      // end of the entry's byte range, exclusive
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;

  // A symbolic link: made on Unix with the link type in its mode; everything else is a file.
  bool is_symlink() const { return made_on_unix && (unix_mode & 0xF000) == 0xA000; }
  // The bytes of [local_header_offset, data_end); 0 for a range that ends before it starts.
  std::uint64_t range_length() const {
    return data_end > local_header_offset ? data_end - local_header_offset : 0;
  }
  // The range can hold at least a local header; any other range is damage in the directory.
  // Ranges that do, taken in offset order, also end in order, so one request from the first
  // entry's header to the last one's data end covers every entry between.
  bool range_holds_header() const { return range_length() > zip::local_header_size; }
};

// The game's files, in directory order, as the full install lists them (list_game_files); with
// `links`, also the rule by which the full install decides which of its links are made.
std::vector<DeltaEntry> build_delta_entries(const std::vector<zip::CentralDirectoryEntry>& entries,
                                            std::string_view executable, LinkRule* links = nullptr);

// Some entry is the executable or lies under it (a bundle folder); compared by place, so that
// "Game.app/" and "bin//run" name what "Game.app" and "bin/run" do.
bool executable_among(const std::vector<DeltaEntry>& entries, std::string_view executable);

// What the game folder holds at an entry's path: for a link entry read without following a
// final link, for a file entry following it.
struct LocalState {
  enum class Kind { missing, file, symlink, other };
  Kind kind = Kind::missing;
  std::uint64_t size = 0;
};

enum class Verdict { right, needed, to_check };

// The manifest's (size, CRC-32) for the entry, when the stored manifest lists it.
using ManifestPair = std::optional<std::pair<std::uint64_t, std::uint32_t>>;

// Update mode trusts a file of the right size and a link standing at a link's path whose stored
// manifest pair equals the archive's; nothing at a link's path is right only when the link is
// `known_refused` (the stored manifest says it was never made, and the rule still refuses its
// text), else it was deleted and is fetched again. Check-all trusts nothing: files of the right
// size are read, links fetched.
Verdict classify(const DeltaEntry& entry, const LocalState& local, const ManifestPair& stored,
                 bool check_all, bool known_refused);

// Entries no more than this many bytes apart share one request; the bytes between are dropped.
inline constexpr std::uint64_t group_gap = 262144;

// `needed` sorted by local header offset (indices into `entries`).
void sort_by_offset(const std::vector<DeltaEntry>& entries, std::vector<std::size_t>& needed);

// The requests of one pass: the not yet fetched entries of `needed` (in its order), an entry
// joining the last group when its offset is at most the group's last data end + group_gap.
std::vector<std::vector<std::size_t>> plan_groups(const std::vector<DeltaEntry>& entries,
                                                  const std::vector<std::size_t>& needed,
                                                  const std::vector<bool>& fetched);

// The manifest of the build: every entry's rel → (size, CRC-32); of equal keys the later wins.
Manifest build_manifest(const std::vector<DeltaEntry>& entries, std::string version);

// The manifest with every key written as the place it names ("data//a.txt" and "./data/a.txt" as
// "data/a.txt"), as the listing writes keys; a manifest written by an older version may spell a
// place otherwise. Keys are read as unpacking reads names; those that name no place below the
// game folder ("../up", "/abs") go.
Manifest with_plain_keys(const Manifest& manifest);

// The paths of the stored manifest that the new one does not hold, in key order, as plain names.
// Places are compared, not spellings: "data//a.txt" and "data/a.txt" are one file. Keys that
// name no place below the game folder name nothing to remove. `fresh` is keyed by places
// (build_manifest).
std::vector<std::vector<std::string>> removed_paths(const std::optional<Manifest>& stored,
                                                    const Manifest& fresh);

}  // namespace pellaro
