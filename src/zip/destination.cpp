/*
 * Places an archive's folders, files and links under one root folder by walking each path one name
 * at a time from open descriptors, so a symbolic link on the way is met by openat with O_NOFOLLOW
 * and handled by the links policy instead of being followed. open_folder is the hub: every call
 * but path_of goes through it, and it keeps the folder chain it opened last so that entries in the
 * same folder reuse their descriptors. The root itself is opened by path on first use and cached.
 * Removal walks folders with the same descriptor-relative calls and follows no link inside.
 */
#include "zip/destination.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellaro::zip {
namespace {

// Reads errno, so it must run right after the failing call, before any other call can change it.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

Result<int, std::error_code> Destination::open_root(bool create) {
  // Once open, the root is reused and `create` no longer matters; without `create` a missing root
  // fails below with ENOENT from open.
  if (root_fd_.get() >= 0) return root_fd_.get();
  if (create) {
    std::error_code error;
    // Ordinary path resolution: links within the root's own path are followed; the O_NOFOLLOW walk
    // starts below it.
    std::filesystem::create_directories(root_, error);
    if (error) return fail(error);
  }
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_error());
  root_fd_ = UniqueFd(fd);
  return fd;
}

Result<std::optional<int>, std::error_code> Destination::open_folder(Names folder, bool create) {
  auto root = open_root(create);
  if (!root) return fail(root.error());
  // Keep the part of the last chain that the new folder shares.
  std::size_t shared = 0;
  while (shared < folder.size() && shared < open_names_.size() &&
         open_names_[shared] == folder[shared])
    ++shared;
  // Both vectors are cut together so open_[i] keeps matching open_names_[i]; descriptors past the
  // shared part close here.
  open_names_.resize(shared);
  open_.resize(shared);

  for (std::size_t i = shared; i < folder.size(); ++i) {
    int parent = i == 0 ? *root : open_[i - 1].get();
    const char* name = folder[i].c_str();
    constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name, folder_flags);
    // An EEXIST is let through: whatever now holds the name is judged by the reopen and the checks
    // below.
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) return fail(last_error());
      fd = ::openat(parent, name, folder_flags);
    }
    if (fd < 0) {
      // Kept before fstatat, which may overwrite errno.
      std::error_code error = last_error();
      struct stat info {};
      // A folder that still cannot be opened, or a name that cannot be inspected, fails with the
      // original error.
      if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode)) return fail(error);
      const bool is_link = S_ISLNK(info.st_mode);
      const bool replacing = create && links_ == LinksOnTheWay::replace;
      if (!is_link && !replacing) return fail(error);
      // Without `create` only a link gets here, since a file there already failed above; this
      // ELOOP is what existing_parent turns into none.
      if (!create) return fail(std::make_error_code(std::errc::too_many_symbolic_link_levels));
      // Links refused: none, with the chain cached up to the folder before the link.
      if (!replacing) return std::optional<int>();
      // The link or file itself goes; what a link points at is never touched.
      if (::unlinkat(parent, name, 0) != 0) return fail(last_error());
      if (::mkdirat(parent, name, 0777) != 0) return fail(last_error());
      fd = ::openat(parent, name, folder_flags);
      if (fd < 0) return fail(last_error());
    }
    // Pushed one by one, so a failure part-way leaves a cache holding only folders actually
    // opened.
    open_names_.push_back(folder[i]);
    open_.emplace_back(fd);
  }
  return std::optional<int>(folder.empty() ? *root : open_.back().get());
}

Result<Destination::Placed, std::error_code> Destination::create_folder(Names folder) {
  auto opened = open_folder(folder);
  if (!opened) return fail(opened.error());
  return *opened ? Placed::done : Placed::through_link;
}

Result<std::optional<UniqueFd>, std::error_code> Destination::create_file(Names file) {
  if (file.empty()) return fail(std::make_error_code(std::errc::is_a_directory));
  auto parent = open_folder(file.first(file.size() - 1));
  if (!parent) return fail(parent.error());
  if (!*parent) return std::optional<UniqueFd>();
  const char* name = file.back().c_str();
  constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  // O_NOFOLLOW makes a link at the last name fail with ELOOP instead of letting the write land on
  // its target.
  int fd = ::openat(**parent, name, flags, 0666);
  if (fd < 0 && errno == ELOOP) {
    // A link stands at the name: remove the link itself, then make the file in its place.
    if (::unlinkat(**parent, name, 0) != 0) return fail(last_error());
    // O_EXCL fails if anything takes the name again before this call, so a link put back in
    // between is never followed.
    fd = ::openat(**parent, name, flags | O_EXCL, 0666);
  }
  if (fd < 0) return fail(last_error());
  return std::optional<UniqueFd>(UniqueFd(fd));
}

Result<Destination::Placed, std::error_code> Destination::create_symlink(Names link,
                                                                         std::string_view text) {
  if (link.empty()) return fail(std::make_error_code(std::errc::file_exists));
  auto parent = open_folder(link.first(link.size() - 1));
  if (!parent) return fail(parent.error());
  if (!*parent) return Placed::through_link;
  // The copy gives symlinkat a terminated string, which a string_view need not be.
  if (::symlinkat(std::string(text).c_str(), **parent, link.back().c_str()) != 0)
    return fail(last_error());
  return Placed::done;
}

Result<struct ::stat, std::error_code> Destination::status(Names names, bool follow) {
  if (names.empty()) return fail(std::make_error_code(std::errc::invalid_argument));
  // Without `create`, open_folder never answers none (only the links-refused path with `create`
  // does), so the parent descriptor below is always set.
  auto parent = open_folder(names.first(names.size() - 1), false);
  if (!parent) return fail(parent.error());
  struct stat info {};
  if (::fstatat(**parent, names.back().c_str(), &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return fail(last_error());
  return info;
}

Result<UniqueFd, std::error_code> Destination::open_for_reading(Names file) {
  if (file.empty()) return fail(std::make_error_code(std::errc::is_a_directory));
  auto parent = open_folder(file.first(file.size() - 1), false);
  if (!parent) return fail(parent.error());
  int fd = ::openat(**parent, file.back().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_error());
  return UniqueFd(fd);
}

Result<std::optional<int>, std::error_code> Destination::existing_parent(Names names) {
  auto parent = open_folder(names.first(names.size() - 1), false);
  if (parent) return parent;
  auto error = parent.error();
  // A missing folder or a link on the way leaves nothing to act on, which remove and remove_tree
  // treat as success.
  if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::no_such_file_or_directory)
    return std::optional<int>();
  return fail(error);
}

Result<void, std::error_code> Destination::remove(Names names) {
  if (names.empty()) return fail(std::make_error_code(std::errc::is_a_directory));
  auto parent = existing_parent(names);
  if (!parent) return fail(parent.error());
  if (!*parent) return {};
  if (::unlinkat(**parent, names.back().c_str(), 0) != 0) return fail(last_error());
  return {};
}

namespace {

// Empties the folder open at `folder` (the descriptor is taken over) and everything below it.
std::error_code empty_folder(int folder) {
  // fdopendir takes the descriptor over, so closedir at the end closes it; only when fdopendir
  // fails is it closed by hand.
  DIR* listing = ::fdopendir(folder);
  if (listing == nullptr) {
    std::error_code error = last_error();
    ::close(folder);
    return error;
  }
  std::error_code error;
  while (!error) {
    // readdir answers null both at the end and on failure; clearing errno first tells the two
    // apart.
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) error = last_error();
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Only a real folder opens here; a link or file fails to open and is unlinked as a name, so
    // nothing behind a link is touched.
    int child = ::openat(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) {
      // The child's descriptor passes to the recursive call, which closes it; the folder is
      // removed only once emptied, and the recursion goes as deep as the nesting.
      error = empty_folder(child);
      if (!error && ::unlinkat(folder, entry->d_name, AT_REMOVEDIR) != 0) error = last_error();
    } else if (::unlinkat(folder, entry->d_name, 0) != 0) {
      error = last_error();
    }
  }
  ::closedir(listing);
  return error;
}

}  // namespace

Result<void, std::error_code> Destination::remove_tree(Names names) {
  if (names.empty()) return fail(std::make_error_code(std::errc::invalid_argument));
  auto parent = existing_parent(names);
  if (!parent) return fail(parent.error());
  if (!*parent) return {};
  const char* name = names.back().c_str();
  int folder = ::openat(**parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    if (errno == ENOENT) return {};
    // ENOTDIR (a file) or ELOOP (a link) means a single name to unlink rather than a tree.
    if (errno != ENOTDIR && errno != ELOOP) return fail(last_error());
    if (::unlinkat(**parent, name, 0) != 0) return fail(last_error());
    return {};
  }
  // The chain kept open may run through the folder that goes now.
  int parent_fd = **parent;
  std::vector<std::string> kept(names.begin(), names.end() - 1);
  // empty_folder takes over `folder` whether it succeeds or not.
  if (auto error = empty_folder(folder)) return fail(error);
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) return fail(last_error());
  if (open_names_.size() > kept.size()) {
    open_names_.resize(kept.size());
    open_.resize(kept.size());
  }
  return {};
}

Result<Destination::Placed, std::error_code> Destination::move_from(Destination& from,
                                                                    Names names) {
  if (names.empty()) return fail(std::make_error_code(std::errc::invalid_argument));
  // The same folder names on both sides; the source side is opened without creating, the target
  // side with.
  Names folder = names.first(names.size() - 1);
  auto source = from.open_folder(folder, false);
  if (!source) return fail(source.error());
  auto target = open_folder(folder);
  if (!target) return fail(target.error());
  if (!*target) return Placed::through_link;
  const char* name = names.back().c_str();
  // renameat replaces a file or link standing at the target name.
  if (::renameat(**source, name, **target, name) != 0) return fail(last_error());
  return Placed::done;
}

std::filesystem::path Destination::path_of(Names names) const {
  std::filesystem::path path = root_;
  // A textual join only; nothing on disk is checked or opened.
  for (const auto& name : names) path /= name;
  return path;
}

}  // namespace pellaro::zip
