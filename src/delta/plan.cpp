#include "delta/plan.h"

#include <algorithm>

#include "core/path_rules.h"
#include "games/archive.h"

namespace pellaro {

std::vector<DeltaEntry> build_delta_entries(const std::vector<zip::CentralDirectoryEntry>& entries,
                                            std::string_view executable, LinkRule* links) {
  auto game = list_game_files(entries, executable);
  if (links) *links = std::move(game.links);
  std::vector<DeltaEntry> files;
  files.reserve(game.files.size());
  for (auto& file : game.files) {
    const auto& entry = entries[file.entry];
    files.push_back(DeltaEntry{std::move(file.rel), std::move(file.names), entry.name, entry.made_on_unix,
                               entry.unix_mode, entry.compressed_size, entry.uncompressed_size,
                               entry.local_header_offset, entry.data_end, entry.crc32, entry.method});
  }
  return files;
}

bool executable_among(const std::vector<DeltaEntry>& entries, std::string_view executable) {
  auto program = path_rules::plain_relative_names(executable);
  if (!program) return false;
  return std::any_of(entries.begin(), entries.end(), [&](const DeltaEntry& entry) {
    return entry.path.size() >= program->size() && std::equal(program->begin(), program->end(), entry.path.begin());
  });
}

Verdict classify(const DeltaEntry& entry, const LocalState& local, const ManifestPair& stored,
                 bool check_all, bool known_refused) {
  const bool stored_matches =
      stored && stored->first == entry.uncompressed_size && stored->second == entry.crc32;
  if (entry.is_symlink()) {
    // A link that would lead outside the game is never made, so nothing there is right for it.
    const bool as_made = local.kind == LocalState::Kind::symlink ||
                         (local.kind == LocalState::Kind::missing && known_refused);
    bool trusted = as_made && !check_all && stored_matches;
    return trusted ? Verdict::right : Verdict::needed;
  }
  if (local.kind != LocalState::Kind::file || local.size != entry.uncompressed_size)
    return Verdict::needed;
  if (check_all || !stored) return Verdict::to_check;
  return stored_matches ? Verdict::right : Verdict::needed;
}

void sort_by_offset(const std::vector<DeltaEntry>& entries, std::vector<std::size_t>& needed) {
  std::sort(needed.begin(), needed.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].local_header_offset < entries[b].local_header_offset;
  });
}

std::vector<std::vector<std::size_t>> plan_groups(const std::vector<DeltaEntry>& entries,
                                                  const std::vector<std::size_t>& needed,
                                                  const std::vector<bool>& fetched) {
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t index : needed) {
    if (fetched[index]) continue;
    const DeltaEntry& entry = entries[index];
    bool joins = false;
    if (!groups.empty()) {
      std::uint64_t last_end = entries[groups.back().back()].data_end;
      // Written as a difference so that no sum can wrap.
      joins = entry.local_header_offset <= last_end ||
              entry.local_header_offset - last_end <= group_gap;
    }
    if (joins) {
      groups.back().push_back(index);
    } else {
      groups.push_back({index});
    }
  }
  return groups;
}

Manifest build_manifest(const std::vector<DeltaEntry>& entries, std::string version) {
  Manifest manifest;
  manifest.version = std::move(version);
  for (const auto& entry : entries)
    manifest.files.insert_or_assign(entry.rel, std::pair{entry.uncompressed_size, entry.crc32});
  return manifest;
}

namespace {

// The names of the place a stored key names, read as unpacking reads an entry's name ("./a" and
// "x//a/../a" name "a"); none when it names no place below the game folder.
std::optional<std::vector<std::string>> names_of_key(std::string_view key) {
  auto names = path_rules::resolve_within(key);
  if (!names || names->empty()) return std::nullopt;
  return names;
}

// The place a stored key names, spelled as a fresh manifest's key. Keys are nearly always written
// as places already, and those are taken as they are.
std::optional<std::string> place_key(const std::string& key) {
  if (path_rules::is_plain_place(key)) return key;
  auto names = names_of_key(key);
  if (!names) return std::nullopt;
  return path_rules::join_names(*names);
}

}  // namespace

Manifest with_plain_keys(const Manifest& manifest) {
  Manifest plain{manifest.version, {}, {}};
  // A size that no archive entry has: a place listed twice with two pairs is trusted under neither.
  constexpr std::pair<std::uint64_t, std::uint32_t> untrusted{UINT64_MAX, 0};
  for (const auto& [key, pair] : manifest.files) {
    auto place = place_key(key);
    if (!place) continue;
    // Keys come in order and mostly stay as they are, so the end is nearly always the right hint.
    auto standing = plain.files.try_emplace(plain.files.end(), std::move(*place), pair);
    if (standing->second != pair) standing->second = untrusted;  // the place was there already
  }
  for (const auto& [key, text] : manifest.refused_links) {
    if (auto place = place_key(key)) plain.refused_links.insert_or_assign(std::move(*place), text);
  }
  return plain;
}

std::vector<std::vector<std::string>> removed_paths(const std::optional<Manifest>& stored,
                                                    const Manifest& fresh) {
  std::vector<std::vector<std::string>> removed;
  if (!stored) return removed;
  // The fresh manifest's keys are places already. Both manifests iterate in key order, so one
  // walk over the fresh keys answers every stored key that is a place as it stands; a key
  // spelled otherwise is read as a place and looked up.
  auto fresh_at = fresh.files.begin();
  auto walked_to = [&](const std::string& key) {
    while (fresh_at != fresh.files.end() && fresh_at->first < key) ++fresh_at;
    return fresh_at != fresh.files.end() && fresh_at->first == key;
  };
  for (const auto& [key, pair] : stored->files) {
    if (path_rules::is_plain_place(key) && walked_to(key)) continue;
    auto names = names_of_key(key);
    if (names && !fresh.files.contains(path_rules::join_names(*names))) removed.push_back(std::move(*names));
  }
  return removed;
}

}  // namespace pellaro
