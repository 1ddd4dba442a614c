#include "delta/plan.h"

#include <algorithm>
#include <unordered_set>

#include "core/path_rules.h"

namespace pellaro {
namespace {

constexpr std::string_view resource_fork_prefix = "__MACOSX/";

bool is_under(std::string_view name, std::string_view base) {
  return name.starts_with(base) && (name.size() == base.size() || name[base.size()] == '/');
}

bool any_under(const std::vector<zip::CentralDirectoryEntry>& entries, std::string_view base) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto& entry) { return is_under(entry.name, base); });
}

// A relative path of plain names: no leading "/", no leading "." component, no ".." anywhere;
// empty and inner "." components fold away.
std::optional<std::vector<std::string>> plain_path(std::string_view rel) {
  if (rel.starts_with("./") || rel == ".") return std::nullopt;
  auto names = path_rules::split_relative(rel);
  if (!names || names->empty()) return std::nullopt;
  return names;
}

}  // namespace

std::optional<DeltaEntry> ArchiveFileWalk::next_archive_file_entry() {
  while (next_ < entries_.size()) {
    const auto& entry = entries_[next_++];
    std::string_view name = entry.name;
    if (name.empty() || name.ends_with('/') || name.starts_with(resource_fork_prefix)) continue;
    if (!name.starts_with(prefix_) || name == prefix_) continue;
    std::string_view rel = name.substr(prefix_.size());
    auto path = plain_path(rel);
    if (!path) continue;
    return DeltaEntry{std::string(rel), std::move(*path), entry.name, entry.made_on_unix,
                      entry.unix_mode, entry.compressed_size, entry.uncompressed_size,
                      entry.local_header_offset, entry.data_end, entry.crc32, entry.method};
  }
  return std::nullopt;
}

std::string delta_top_folder(const std::vector<zip::CentralDirectoryEntry>& entries,
                             std::string_view executable) {
  if (any_under(entries, executable)) return {};
  std::unordered_set<std::string_view> top_names;
  for (const auto& entry : entries) {
    std::string_view name = entry.name;
    if (name.starts_with(resource_fork_prefix) || name.starts_with('.')) continue;
    std::string_view top = name.substr(0, name.find('/'));
    if (!top.empty()) top_names.insert(top);
  }
  if (top_names.size() != 1) return {};
  std::string prefix = std::string(*top_names.begin()) + "/";
  if (!any_under(entries, prefix + std::string(executable))) return {};
  return prefix;
}

std::vector<DeltaEntry> build_delta_entries(const std::vector<zip::CentralDirectoryEntry>& entries,
                                            std::string_view executable) {
  ArchiveFileWalk walk(entries, delta_top_folder(entries, executable));
  std::vector<DeltaEntry> files;
  while (auto entry = walk.next_archive_file_entry()) files.push_back(std::move(*entry));
  return files;
}

bool executable_among(const std::vector<DeltaEntry>& entries, std::string_view executable) {
  while (executable.ends_with('/')) executable.remove_suffix(1);
  return std::any_of(entries.begin(), entries.end(),
                     [&](const DeltaEntry& entry) { return is_under(entry.rel, executable); });
}

Verdict classify(const DeltaEntry& entry, const LocalState& local, const ManifestPair& stored,
                 bool check_all) {
  const bool stored_matches =
      stored && stored->first == entry.uncompressed_size && stored->second == entry.crc32;
  if (entry.is_symlink()) {
    bool trusted = local.kind == LocalState::Kind::symlink && !check_all && stored_matches;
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

std::vector<std::string> removed_keys(const std::optional<Manifest>& stored, const Manifest& fresh) {
  std::vector<std::string> removed;
  if (!stored) return removed;
  for (const auto& [key, pair] : stored->files) {
    if (!fresh.files.contains(key)) removed.push_back(key);
  }
  return removed;
}

}  // namespace pellaro
