#include "games/archive.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <memory_resource>
#include <span>
#include <unordered_map>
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

bool starts_with_names(std::span<const std::string> names, std::span<const std::string> leading) {
  return names.size() >= leading.size() && std::equal(leading.begin(), leading.end(), names.begin());
}

Placement placement_of(const CentralDirectoryEntry& entry) {
  if (zip::is_folder(entry)) return Placement::folder;
  return zip::is_symlink(entry) ? Placement::link : Placement::file;
}

}  // namespace

// Replays entries in archive order as writing them would change a folder, and tells which of
// them are still there at the end: a later entry of a path replaces the earlier one, a file or a
// link replaces a folder with everything in it, a folder needed on the way to a name replaces a
// file standing there, and nothing is placed through a link. A tree of names, so that placing a
// path costs its length, however deep it lies.
//
// The nodes lie in one vector and are found through one map keyed by (parent, name), and the
// names are copied once into an arena that lives as long as the tree: a flat layout of many
// files would otherwise pay an allocation or two for every name. A replaced node stays in the
// vector, marked, and so does everything below it: nothing reaches them any more.
class PlacementTree {
 public:
  explicit PlacementTree(std::size_t entry_count) {
    nodes_.reserve(entry_count + 1);
    children_.reserve(entry_count + 1);
    nodes_.push_back(Node{no_node, Placement::folder, no_entry, false});
  }

  void place(std::size_t entry, std::span<const std::string> names, Placement kind) {
    std::size_t node = root;
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto child = children_.find(ChildKey{node, names[i]});
      if (child == children_.end()) {
        // A new name: its key must outlive `names`, so it is copied into the arena.
        const std::size_t added = add_node(node);
        children_.emplace(ChildKey{node, keep_name(names[i])}, added);
        node = added;
        continue;
      }
      const bool last = i + 1 == names.size();
      const Placement standing = nodes_[child->second].kind;
      if (!last && standing == Placement::link) return;  // a folder on the way is a link
      if ((!last && standing == Placement::file) || (last && kind != Placement::folder)) {
        nodes_[child->second].replaced = true;  // what stood there goes, with everything in it
        child->second = add_node(node);
      }
      node = child->second;
    }
    nodes_[node].kind = kind;
    nodes_[node].entry = entry;
  }

  std::vector<bool> kept(std::size_t entry_count) const {
    std::vector<bool> kept(entry_count, false);
    // A parent comes before its children in the vector, so one pass in order tells every node
    // whether a replacement cut it or a folder above it off.
    std::vector<bool> reachable(nodes_.size(), false);
    for (std::size_t node = 0; node < nodes_.size(); ++node) {
      const Node& here = nodes_[node];
      reachable[node] = !here.replaced && (node == root || reachable[here.parent]);
      if (reachable[node] && here.entry != no_entry) kept[here.entry] = true;
    }
    return kept;
  }

  // Whether the link at `link` with `text` leads to a place at or below the first `floor` names
  // of its path, judged by what the archive places, never by what stands on disk: "." stays,
  // a name goes down, ".." goes up, but only out of a folder that the archive places and that
  // was reached through folders only; after a link, a file or a name the archive does not place
  // the system may find anything, so no ".." may follow. Links on the way are not followed:
  // each of them is judged alike, so a name that goes down through one stays inside. An
  // absolute text, an empty one and one with a NUL byte lead outside.
  bool link_stays_inside(std::span<const std::string> link, std::string_view text, std::size_t floor) const {
    if (link.empty() || text.empty() || text.front() == '/' || text.find('\0') != std::string_view::npos)
      return false;
    // The folders walked so far; no_node past a name that is no folder of the archive.
    std::vector<std::size_t> at;
    std::size_t folder = root;
    for (const auto& name : link.first(link.size() - 1)) {
      folder = folder_named(folder, name);
      at.push_back(folder);
    }
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t slash = std::min(text.find('/', start), text.size());
      std::string_view part = text.substr(start, slash - start);
      start = slash + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (at.size() <= floor || at.back() == no_node) return false;
        at.pop_back();
        continue;
      }
      at.push_back(folder_named(at.empty() ? root : at.back(), part));
    }
    return true;
  }

 private:
  static constexpr std::size_t no_entry = static_cast<std::size_t>(-1);
  static constexpr std::size_t no_node = static_cast<std::size_t>(-1);
  static constexpr std::size_t root = 0;

  struct Node {
    std::size_t parent;
    Placement kind;  // a folder on the way until an entry places something
    std::size_t entry;
    bool replaced;   // a later entry put something else at its name
  };
  struct ChildKey {
    std::size_t parent;
    std::string_view name;
    bool operator==(const ChildKey&) const = default;
  };
  struct ChildKeyHash {
    std::size_t operator()(const ChildKey& key) const {
      return std::hash<std::string_view>{}(key.name) ^ (key.parent * 0x9e3779b97f4a7c15ull);
    }
  };

  std::size_t add_node(std::size_t parent) {
    nodes_.push_back(Node{parent, Placement::folder, no_entry, false});
    return nodes_.size() - 1;
  }

  std::string_view keep_name(std::string_view name) {
    auto* copy = static_cast<char*>(names_.allocate(name.size(), 1));
    std::copy(name.begin(), name.end(), copy);
    return {copy, name.size()};
  }

  // The folder called `name` in `folder`; no_node when there is none or `folder` is no_node.
  std::size_t folder_named(std::size_t folder, std::string_view name) const {
    if (folder == no_node) return no_node;
    auto found = children_.find(ChildKey{folder, name});
    if (found == children_.end() || nodes_[found->second].kind != Placement::folder) return no_node;
    return found->second;
  }

  std::vector<Node> nodes_;
  std::unordered_map<ChildKey, std::size_t, ChildKeyHash> children_;
  std::pmr::monotonic_buffer_resource names_;
};

bool LinkRule::allows(std::span<const std::string> link, std::string_view text) const {
  if (!tree_) return false;
  std::vector<std::string> place = top_;
  place.insert(place.end(), link.begin(), link.end());
  return tree_->link_stays_inside(place, text, top_.size());
}

namespace {

using Places = std::vector<std::optional<std::vector<std::string>>>;

struct Unpacked {
  Places places;
  std::shared_ptr<const PlacementTree> tree;
};

// Where unpacking puts each entry, as names below the destination: none for an entry whose name
// is unsafe (a NUL byte, an absolute name, a ".." that climbs above the destination) or names
// no file ("." and the like), and none for an entry that a later one replaces. Every other use
// of an entry (the top folder, the game's file list, the manifest's keys, the links' judgement)
// starts from here.
Unpacked unpacked_places(const std::vector<CentralDirectoryEntry>& entries) {
  Places places(entries.size());
  auto placement = std::make_shared<PlacementTree>(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto names = path_rules::resolve_within(entries[i].name);
    if (!names || (names->empty() && !zip::is_folder(entries[i]))) continue;
    placement->place(i, *names, placement_of(entries[i]));
    places[i] = std::move(names);
  }
  const auto kept = placement->kept(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!kept[i]) places[i].reset();
  return {std::move(places), std::move(placement)};
}

// Unpacks entries one by one through one reader and one copy buffer.
class Extraction {
 public:
  Extraction(zip::ByteSource& source, const std::filesystem::path& destination, const PlacementTree& placement,
             std::span<const std::string> top, RefusedLinks* refused)
      : reader_(source), destination_(destination), placement_(placement), top_(top), refused_(refused),
        buffer_(extraction_buffer_size) {}

  // Writes the entry at `names`; with none it is only checked to be readable.
  Result<void> place(const CentralDirectoryEntry& entry, const std::optional<std::vector<std::string>>& names);
  std::uint64_t bytes_written() const { return bytes_written_; }

 private:
  Result<void> place_link(std::span<const std::string> names);
  Result<void> place_file(const CentralDirectoryEntry& entry, std::span<const std::string> names);

  zip::EntryReader reader_;
  zip::Destination destination_;
  const PlacementTree& placement_;
  std::span<const std::string> top_;  // a link in the game's folder may not lead above it
  RefusedLinks* refused_;             // where the game's refused links go, when asked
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
  const bool in_game = starts_with_names(names, top_);
  if (!placement_.link_stays_inside(names, text, in_game ? top_.size() : 0)) {
    if (refused_ && in_game) refused_->insert_or_assign(path_rules::join_names(names.subspan(top_.size())), std::move(text));
    return {};
  }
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

// Some entry is placed at `base` or below it.
bool any_placed_under(const Places& places, std::span<const std::string> base) {
  return std::any_of(places.begin(), places.end(),
                     [&](const auto& place) { return place && starts_with_names(*place, base); });
}

// The folder the game's files are listed relative to, as names below the archive's top: none
// when the executable is placed at the top, [T] when T is the only visible top-level name that
// unpacking places and it holds the executable. Resource forks and hidden names do not vote, nor
// do links at the top: a link there beside the game's folder (a shortcut to the system's
// applications, as disk images carry) says nothing about where the game lies, and whether it
// would be made depends on its text, which the directory alone does not give.
std::vector<std::string> top_folder(const std::vector<CentralDirectoryEntry>& entries, const Places& places,
                                    std::string_view executable) {
  auto program = path_rules::plain_relative_names(executable);
  if (!program) return {};
  if (any_placed_under(places, *program)) return {};
  FolderNames top_names;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& place = places[i];
    if (!place || place->empty()) continue;
    const std::string& top = place->front();
    if (top == resource_fork_folder || top.starts_with('.')) continue;
    if (place->size() == 1 && zip::is_symlink(entries[i])) continue;
    insert_folder_name(top_names, top);
  }
  auto collected = collect_folder_names(top_names);
  if (collected.size() != 1) return {};
  std::vector<std::string> top{collected.front()};
  top.insert(top.end(), program->begin(), program->end());
  if (!any_placed_under(places, top)) return {};
  return {collected.front()};
}

}  // namespace

Result<std::uint64_t> extract_archive(const std::filesystem::path& archive,
                                      const std::filesystem::path& destination, std::string_view executable,
                                      RefusedLinks* refused) {
  auto opened = open_archive(archive, archive_messages::invalid_archive);
  if (!opened) return fail(std::move(opened).error());
  const auto& entries = opened->directory.entries;
  const auto unpacked = unpacked_places(entries);
  const auto top = top_folder(entries, unpacked.places, executable);
  Extraction extraction(opened->source, destination, *unpacked.tree, top, refused);
  for (std::size_t i = 0; i < entries.size(); ++i) PELLARO_TRY_VOID(extraction.place(entries[i], unpacked.places[i]));
  return extraction.bytes_written();
}

GameFiles list_game_files(const std::vector<CentralDirectoryEntry>& entries, std::string_view executable) {
  auto unpacked = unpacked_places(entries);
  auto& places = unpacked.places;
  GameFiles game{top_folder(entries, places, executable), {}, {}};
  game.links = LinkRule(std::move(unpacked.tree), game.top);
  const std::size_t depth = game.top.size();
  game.files.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& place = places[i];
    if (!place || zip::is_folder(entries[i]) || place->size() <= depth || !starts_with_names(*place, game.top) ||
        (place->size() > 1 && place->front() == resource_fork_folder))
      continue;
    auto& names = *place;
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(depth));
    std::string rel = path_rules::join_names(names);
    game.files.push_back(GameFile{i, std::move(rel), std::move(names)});
  }
  return game;
}

Result<ArchiveListing> list_archive(const std::filesystem::path& archive, std::string_view executable,
                                    std::string_view version) {
  auto opened = open_archive(archive, archive_messages::unreadable_archive);
  if (!opened) return fail(std::move(opened).error());
  const auto& entries = opened->directory.entries;
  for (const auto& entry : entries) {
    auto located = zip::locate_entry_data(opened->source, entry);
    if (!located) return fail(corrupted(archive_messages::unreadable_archive, located.error()));
  }

  auto game = list_game_files(entries, executable);
  ArchiveListing listing{Manifest{std::string(version), {}, {}}, std::move(game.top)};
  for (auto& file : game.files) {
    const auto& entry = entries[file.entry];
    listing.manifest.files.insert_or_assign(std::move(file.rel), std::pair{entry.uncompressed_size, entry.crc32});
  }
  return listing;
}

Result<Manifest> list_archive_files(const std::filesystem::path& archive,
                                    std::string_view executable, std::string_view version) {
  auto listing = list_archive(archive, executable, version);
  if (!listing) return fail(std::move(listing).error());
  return std::move(listing->manifest);
}

void insert_folder_name(FolderNames& names, std::string name) { names.insert(std::move(name)); }

std::vector<std::string> collect_folder_names(const FolderNames& names) {
  return {names.begin(), names.end()};
}

}  // namespace pellaro
