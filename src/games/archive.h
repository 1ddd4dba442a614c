#pragma once
// A game build's ZIP archive: unpacking it into a folder, and the list of the files it places,
// relative to the game folder, which becomes the game's manifest.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "games/installed.h"
#include "zip/records.h"

namespace pellaro {

namespace archive_messages {
inline constexpr std::string_view invalid_archive = "The download is not a valid game archive: ";
inline constexpr std::string_view unreadable_archive = "The game archive can't be read: ";
}  // namespace archive_messages

// The size of the one buffer that every file of an extraction is copied through.
inline constexpr std::size_t extraction_buffer_size = 1 << 20;

// Unpacks the archive into `destination` (created with the first folder or file written) and
// answers the bytes written to regular files. Entries whose names are unsafe and links that
// would lead outside the destination are skipped (see LinkRule; a link inside the game's folder,
// found with `executable` as list_game_files finds it, may not lead above that folder); nothing
// is ever written through a link.
// Where entries meet at one path, the destination holds what writing them in order would leave
// (see list_game_files); entries that this replaces are not written at all.
// Failures: `io` for the archive file, the files written and entry data that is damaged or
// fails its CRC-32; `corrupted` (invalid_archive + the reader's description) for a directory
// that cannot be read, an encrypted entry, an unreadable local header and a compression method
// other than stored or deflated. Files written before a failure stay.
// With `refused`, the links of the game's folder that were not made are put there: their paths
// below the game's folder, with their texts.
using RefusedLinks = std::map<std::string, std::string>;
Result<std::uint64_t> extract_archive(const std::filesystem::path& archive,
                                      const std::filesystem::path& destination,
                                      std::string_view executable = {}, RefusedLinks* refused = nullptr);

// The files the archive places, keyed by their path relative to the game folder: the archive's
// top, or its only top-level folder when that folder holds `executable` (see list_game_files).
// Reads the directory and local headers only. Failures: `io` for the archive file, `corrupted`
// (unreadable_archive + the reader's description).
Result<Manifest> list_archive_files(const std::filesystem::path& archive,
                                    std::string_view executable, std::string_view version);

// The manifest of list_archive_files with the folder of the archive that holds the game.
struct ArchiveListing {
  Manifest manifest;
  std::vector<std::string> top;  // the game folder's names below the archive's top: none or one
};
Result<ArchiveListing> list_archive(const std::filesystem::path& archive, std::string_view executable,
                                    std::string_view version);

// One file of the game that an archive places.
struct GameFile {
  std::size_t entry = 0;           // index into the archive's directory
  std::string rel;                 // `names` joined with "/": the manifest key
  std::vector<std::string> names;  // where unpacking places it, below the game folder
};

class PlacementTree;

// Which of the archive's symbolic links are made, decided by the archive's own entries and the
// link's text, never by what happens to stand on disk, so that unpacking, an update and a
// verification decide alike: a link is made when its text, read from the folder that holds it,
// stays at or below the game's folder, where ".." may only leave a folder that the archive
// places and that was reached through folders alone (after a link, a file or a name the archive
// does not place, the system could find anything). A chain of links is judged link by link, so
// it is made however long it is; the system itself refuses to follow too long a chain.
class LinkRule {
 public:
  LinkRule() = default;
  LinkRule(std::shared_ptr<const PlacementTree> tree, std::vector<std::string> top)
      : tree_(std::move(tree)), top_(std::move(top)) {}
  // `link`: the link's place below the game folder.
  bool allows(std::span<const std::string> link, std::string_view text) const;

 private:
  std::shared_ptr<const PlacementTree> tree_;
  std::vector<std::string> top_;
};

struct GameFiles {
  std::vector<std::string> top;  // the game folder's names below the archive's top: none or one
  std::vector<GameFile> files;
  LinkRule links;                // which of the files that are links are made
};

// The files that the archive places in the game folder, in directory order, each at the one
// place that unpacking writes it to: an entry's name is read as unpacking reads it ("./x",
// "a/../x" and "a//x" are places too), and where entries meet at one place, what writing them
// in order leaves counts: of one place the later entry, a folder on the way to a later name over
// a file standing there, a later file or link over a folder with everything in it, and nothing
// under a link of the archive. The game folder is the archive's top when the executable is
// placed there, else the only visible top-level name (not "__MACOSX", not hidden, not a link)
// when it is a folder that holds the executable; the executable is compared by place too
// ("bin//run" and "Game.app/" name what "bin/run" and "Game.app" do). Folders and "__MACOSX/"
// are left out. The full install, its manifest and the file-by-file engine all take the game's
// files and folder from here.
GameFiles list_game_files(const std::vector<zip::CentralDirectoryEntry>& entries, std::string_view executable);

using FolderNames = std::unordered_set<std::string>;
void insert_folder_name(FolderNames& names, std::string name);
// The names in the set's own order.
std::vector<std::string> collect_folder_names(const FolderNames& names);

}  // namespace pellaro
