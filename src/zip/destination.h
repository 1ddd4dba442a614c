#pragma once
// The folder an archive is unpacked into, written below without ever passing through a symbolic
// link: every folder is opened relative to its parent with O_NOFOLLOW, so a link that an earlier
// entry made can never carry a later write, removal or link elsewhere. Paths are given as lists
// of plain names under the destination (see path_rules::resolve_within).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace pellaro::zip {

using Names = std::span<const std::string>;

class Destination {
 public:
  // What to do with a symbolic link that stands where a folder is wanted on the way to a name.
  // A file standing there fails (ENOTDIR) unless links are replaced: then it goes as well.
  enum class LinksOnTheWay {
    refuse,   // leave it and place nothing past it (Placed::through_link)
    replace,  // remove the link itself, or a file standing there, and make a real folder instead
  };

  // Nothing is created until the first folder, file or link is.
  explicit Destination(std::filesystem::path root, LinksOnTheWay links = LinksOnTheWay::refuse)
      : root_(std::move(root)), links_(links) {}

  // The outcome of placing something: done, or refused because one of the folders on the way
  // is a symbolic link (nothing was created past it).
  enum class Placed { done, through_link };

  // Creates the folder with every missing parent, the destination itself included.
  Result<Placed, std::error_code> create_folder(Names folder);

  // Creates or truncates the regular file (0666 before the file-creation mask) and answers it
  // open for writing, with its missing parent folders created. A symbolic link already standing
  // at the file's own name is replaced by the file, never written through.
  Result<std::optional<UniqueFd>, std::error_code> create_file(Names file);

  // Creates a symbolic link holding `text` at `link`, with its missing parent folders created.
  // An existing entry of that name is a failure (EEXIST).
  Result<Placed, std::error_code> create_symlink(Names link, std::string_view text);

  // The full path of `names` under the destination.
  std::filesystem::path path_of(Names names) const;

  // ---- reading and changing what is there; nothing here creates a folder ----

  // The metadata of `names`, following a link at the name itself when `follow` is set (never
  // one on the way). ENOENT when a folder on the way is missing, ELOOP when it is a link.
  Result<struct ::stat, std::error_code> status(Names names, bool follow);

  // Opens the file for reading, following a link at the name itself, never one on the way.
  Result<UniqueFd, std::error_code> open_for_reading(Names file);

  // Removes the file or link at `names` (the link itself). A folder there fails (EISDIR); a
  // link or a missing folder on the way removes nothing and succeeds.
  Result<void, std::error_code> remove(Names names);

  // Removes the folder at `names` with everything in it; links inside are removed, never
  // followed. A link on the way removes nothing and succeeds; nothing there is fine.
  Result<void, std::error_code> remove_tree(Names names);

  // Renames the file or link at `names` in `from` to the same names here, replacing a file or
  // link that stands here; missing folders on the way here are created.
  Result<Placed, std::error_code> move_from(Destination& from, Names names);

 private:
  // The folder's descriptor, kept open for the next call; none when a link is on the way and
  // links are refused. Missing folders are made when `create` is set, else fail with ENOENT;
  // without `create` a link on the way fails with ELOOP.
  Result<std::optional<int>, std::error_code> open_folder(Names folder, bool create = true);
  Result<int, std::error_code> open_root(bool create = true);
  // The folder that holds `names` (not empty), none when it is missing or a link is on the way.
  Result<std::optional<int>, std::error_code> existing_parent(Names names);

  std::filesystem::path root_;
  LinksOnTheWay links_;
  UniqueFd root_fd_;
  // The folder chain opened last: open_[i] is the folder open_names_[0..i].
  std::vector<std::string> open_names_;
  std::vector<UniqueFd> open_;
};

}  // namespace pellaro::zip
