#include "games/archive.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "core/fs.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "core/path_rules.h"
#include "games/launch.h"
#include "zip/destination.h"
#include "zip/directory.h"
#include "zip/entry_reader.h"
#include "zip/records.h"
#include "zip/source.h"

namespace pellaro {
namespace {

using zip::CentralDirectoryEntry;

constexpr std::string_view resource_fork_folder = "__MACOSX";
constexpr std::string_view resource_fork_prefix = "__MACOSX/";

AppError corrupted(std::string_view prefix, std::string_view description) {
  return make_error("corrupted", std::string(prefix) + std::string(description));
}

struct OpenedArchive {
  zip::FileSource source;
  zip::Directory directory;
};

// Opens the archive and reads its whole directory. Unlike a remote reader, which may use the
// records before a damaged one, extraction and listing want every record the archive declares.
Result<OpenedArchive> open_archive(const std::filesystem::path& path, std::string_view prefix) {
  auto source = zip::FileSource::open(path);
  if (!source) return fail(file_op_error(source.error()));
  auto directory = zip::read_directory(*source);
  if (!directory) return fail(corrupted(prefix, directory.error().description));
  if (auto mismatch = zip::check_entry_count(*directory)) return fail(corrupted(prefix, *mismatch));
  return OpenedArchive{std::move(source).value(), std::move(directory).value()};
}

enum class Placement { folder, file, link };

Placement placement_of(const CentralDirectoryEntry& entry) {
  if (zip::is_folder(entry)) return Placement::folder;
  return zip::is_symlink(entry) ? Placement::link : Placement::file;
}

// Replays entries in archive order as writing them would change a folder, and tells which of
// them are still there at the end: a later entry of a path replaces the earlier one, a file or a
// link replaces a folder with everything in it, a folder needed on the way to a name replaces a
// file standing there, and nothing is placed through a link. Paths are lists of plain names.
class LaterEntriesWin {
 public:
  void place(std::size_t entry, std::span<const std::string> names, Placement kind) {
    std::string key;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) key += '/';
      key += names[i];
      if (i + 1 == names.size()) break;
      // A folder on the way.
      auto standing = placed_.find(key);
      if (standing == placed_.end()) continue;
      if (standing->second.kind == Placement::link) return;
      if (standing->second.kind == Placement::file) placed_.erase(standing);
    }
    if (kind != Placement::folder) {
      const std::string below = key + "/";
      auto inside = placed_.lower_bound(below);
      while (inside != placed_.end() && inside->first.starts_with(below)) inside = placed_.erase(inside);
    }
    placed_.insert_or_assign(std::move(key), Standing{kind, entry});
  }

  std::vector<bool> kept(std::size_t entry_count) const {
    std::vector<bool> kept(entry_count, false);
    for (const auto& [key, standing] : placed_) kept[standing.entry] = true;
    return kept;
  }

 private:
  struct Standing {
    Placement kind;
    std::size_t entry;
  };
  std::map<std::string, Standing> placed_;  // by the path's names joined with "/"
};

// Where unpacking puts each entry, as names below the destination: none for an entry whose name
// is unsafe (a NUL byte, an absolute name, a ".." that climbs above the destination) or names
// no file ("." and the like), and none for an entry that a later one replaces.
std::vector<std::optional<std::vector<std::string>>> unpacked_places(
    const std::vector<CentralDirectoryEntry>& entries) {
  std::vector<std::optional<std::vector<std::string>>> places(entries.size());
  LaterEntriesWin placement;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto names = path_rules::resolve_within(entries[i].name);
    if (!names || (names->empty() && !zip::is_folder(entries[i]))) continue;
    placement.place(i, *names, placement_of(entries[i]));
    places[i] = std::move(names);
  }
  const auto kept = placement.kept(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!kept[i]) places[i].reset();
  return places;
}

// Unpacks entries one by one through one reader and one copy buffer.
class Extraction {
 public:
  Extraction(zip::ByteSource& source, const std::filesystem::path& destination)
      : reader_(source), destination_(destination), buffer_(extraction_buffer_size) {}

  // Writes the entry at `names`; with none it is only checked to be readable.
  Result<void> place(const CentralDirectoryEntry& entry, const std::optional<std::vector<std::string>>& names);
  std::uint64_t bytes_written() const { return bytes_written_; }

 private:
  Result<void> place_link(std::span<const std::string> names);
  Result<void> place_file(const CentralDirectoryEntry& entry, std::span<const std::string> names);

  zip::EntryReader reader_;
  zip::Destination destination_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t bytes_written_ = 0;
};

Result<void> Extraction::place(const CentralDirectoryEntry& entry,
                               const std::optional<std::vector<std::string>>& names) {
  auto opened = reader_.open(entry);
  if (!opened) return fail(corrupted(archive_messages::invalid_archive, opened.error()));
  if (!names) return {};
  if (zip::is_folder(entry)) {
    auto created = destination_.create_folder(*names);
    if (!created) return fail(file_op_error(created.error()));
    return {};
  }

  std::span<const std::string> parent(names->data(), names->size() - 1);
  auto created = destination_.create_folder(parent);
  if (!created) return fail(file_op_error(created.error()));
  if (*created == zip::Destination::Placed::through_link) return {};
  if (zip::is_symlink(entry)) return place_link(*names);
  return place_file(entry, *names);
}

Result<void> Extraction::place_link(std::span<const std::string> names) {
  // A link's text is short; anything longer than a path can be is refused as the system would.
  std::string text;
  for (;;) {
    auto got = reader_.read(buffer_);
    if (!got) return fail(file_op_error_text(got.error()));
    if (*got == 0) break;
    if (text.size() + *got > PATH_MAX) return fail(file_op_error_errno(ENAMETOOLONG));
    text.append(reinterpret_cast<const char*>(buffer_.data()), *got);
  }
  if (!is_valid_utf8(text)) return fail(file_op_error_text("the link text is not valid UTF-8"));
  if (!destination_.link_stays_inside(names, text)) return {};
  auto created = destination_.create_symlink(names, text);
  if (!created) return fail(file_op_error(created.error()));
  return {};
}

Result<void> Extraction::place_file(const CentralDirectoryEntry& entry,
                                    std::span<const std::string> names) {
  auto created = destination_.create_file(names);
  if (!created) return fail(file_op_error(created.error()));
  if (!*created) return {};
  UniqueFd file = std::move(**created);

  for (;;) {
    auto got = reader_.read(buffer_);
    if (!got) return fail(file_op_error_text(got.error()));
    if (*got == 0) break;
    PELLARO_TRY_VOID(fs::write_all(file.get(), {reinterpret_cast<const char*>(buffer_.data()), *got}));
    bytes_written_ += *got;
  }
  // Written out beside the inflating of the next files, the game leaves little for the flush
  // before its records are written.
  fs::start_write_out(file.get(), destination_.path_of(names));

  // The archive's read and write bits are not kept, its execute bits are; programs that lack
  // them get them from ensure_executable. The path holds no link: every folder on it was opened
  // without following links, and ensure_executable does not follow one at the file itself.
  auto mode = zip::entry_mode(entry);
  if (::fchmod(file.get(), 0644 | (mode ? (*mode & 0111) : 0)) != 0)
    return fail(file_op_error_errno(errno));
  PELLARO_TRY_VOID(ensure_executable(destination_.path_of(names)));
  if (auto error = file.close()) return fail(file_op_error(error));
  return {};
}

bool is_under(std::string_view name, std::string_view base) {
  return name.starts_with(base) &&
         (name.size() == base.size() || name[base.size()] == '/');
}

bool any_under(const std::vector<CentralDirectoryEntry>& entries, std::string_view base) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto& entry) { return is_under(entry.name, base); });
}

bool has_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

// The top folder the game's files are listed relative to: empty when the executable lies at the
// archive's top, "T/" when T is the only visible top-level name and holds the executable.
std::string top_folder_prefix(const std::vector<CentralDirectoryEntry>& entries,
                              std::string_view executable) {
  if (any_under(entries, executable)) return {};
  FolderNames top_names;
  for (const auto& entry : entries) {
    std::string_view name = entry.name;
    // A name with a NUL byte is never unpacked, so it cannot make a folder the game's top.
    if (has_nul(name) || name.starts_with(resource_fork_prefix) || name.starts_with('.')) continue;
    std::string_view top = name.substr(0, name.find('/'));
    if (!top.empty()) insert_folder_name(top_names, std::string(top));
  }
  auto collected = collect_folder_names(top_names);
  if (collected.size() != 1) return {};
  std::string prefix = collected.front() + "/";
  if (!any_under(entries, prefix + std::string(executable))) return {};
  return prefix;
}

}  // namespace

Result<std::uint64_t> extract_archive(const std::filesystem::path& archive,
                                      const std::filesystem::path& destination) {
  auto opened = open_archive(archive, archive_messages::invalid_archive);
  if (!opened) return fail(std::move(opened).error());
  const auto& entries = opened->directory.entries;
  const auto places = unpacked_places(entries);
  Extraction extraction(opened->source, destination);
  for (std::size_t i = 0; i < entries.size(); ++i) PELLARO_TRY_VOID(extraction.place(entries[i], places[i]));
  return extraction.bytes_written();
}

std::vector<GameFile> list_game_files(const std::vector<CentralDirectoryEntry>& entries,
                                      std::string_view executable) {
  const std::string prefix = top_folder_prefix(entries, executable);
  const auto places = unpacked_places(entries);
  std::vector<GameFile> files;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string_view name = entries[i].name;
    if (!places[i] || zip::is_folder(entries[i]) || name.starts_with(resource_fork_prefix) ||
        !name.starts_with(prefix) || name == prefix)
      continue;
    std::string_view rel = name.substr(prefix.size());
    auto names = path_rules::plain_relative_names(rel);
    if (names) files.push_back(GameFile{i, std::string(rel), std::move(*names)});
  }
  return files;
}

Result<Manifest> list_archive_files(const std::filesystem::path& archive,
                                    std::string_view executable, std::string_view version) {
  auto opened = open_archive(archive, archive_messages::unreadable_archive);
  if (!opened) return fail(std::move(opened).error());
  const auto& entries = opened->directory.entries;
  for (const auto& entry : entries) {
    auto located = zip::locate_entry_data(opened->source, entry);
    if (!located) return fail(corrupted(archive_messages::unreadable_archive, located.error()));
  }

  Manifest manifest;
  manifest.version = std::string(version);
  for (auto& file : list_game_files(entries, executable)) {
    const auto& entry = entries[file.entry];
    manifest.files.insert_or_assign(std::move(file.rel), std::pair{entry.uncompressed_size, entry.crc32});
  }
  return manifest;
}

std::optional<std::filesystem::directory_entry> next_visible_entry(
    std::filesystem::directory_iterator& listing) {
  std::error_code error;
  while (listing != std::filesystem::directory_iterator()) {
    std::filesystem::directory_entry entry = *listing;
    listing.increment(error);
    // Non-ASCII bytes cannot make a name equal "__MACOSX" or start with ".", so the raw
    // name decides as its UTF-8 reading would.
    std::string name = entry.path().filename().string();
    if (name != resource_fork_folder && !name.starts_with('.')) return entry;
  }
  return std::nullopt;
}

void insert_folder_name(FolderNames& names, std::string name) { names.insert(std::move(name)); }

std::vector<std::string> collect_folder_names(const FolderNames& names) {
  return {names.begin(), names.end()};
}

}  // namespace pellaro
