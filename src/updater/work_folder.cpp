#include "updater/work_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/fs.h"
#include "platform/disk_image.h"

namespace pellaro {
namespace {

namespace stdfs = std::filesystem;

std::optional<std::string> non_empty(const api::EnvLookup& environment, std::string_view name) {
  auto value = environment(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<stdfs::path> home_folder(const api::EnvLookup& environment) {
  if (auto home = non_empty(environment, "HOME")) return stdfs::path(*home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir)
    return std::nullopt;
  return stdfs::path(found->pw_dir);
}

// Clears the folder's place, looking at what is there without following a link. Only a folder of
// this user's is emptied, its attached images detached first; anything else goes as one entry, so
// a link is removed and what it leads to stays. Another user's folder is not ours to empty (an
// empty one is removed). Failures are ignored: the check after making the folder sees what stayed.
void clear_place(const stdfs::path& folder, platform::DiskImages& images) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    (void)fs::remove_file(folder);
  } else if (info.st_uid != ::geteuid()) {
    (void)::rmdir(folder.c_str());
  } else {
    images.detach_all_under(folder);
    (void)fs::remove_tree(folder);
  }
}

}  // namespace

Result<stdfs::path> update_work_folder(const api::EnvLookup& environment) {
  stdfs::path base;
  if (auto tmpdir = non_empty(environment, "TMPDIR")) {
    base = *tmpdir;
  } else if (auto runtime = non_empty(environment, "XDG_RUNTIME_DIR")) {
    base = *runtime;
  } else if (auto home = home_folder(environment)) {
    base = *home / ".cache";
  } else {
    return fail(file_op_error_text("there is no home folder for the update's files"));
  }
  std::error_code error;
  auto absolute = stdfs::absolute(base / work_folder_name, error);
  if (error) return fail(file_op_error(error));
  return absolute.lexically_normal();
}

Result<void> prepare_work_folder(const stdfs::path& folder, platform::DiskImages& images) {
  clear_place(folder, images);
  PELLARO_TRY_VOID(fs::create_folders(folder.parent_path()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(file_op_error_errno(errno));
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return fail(file_op_error_errno(errno));
  if (S_ISLNK(info.st_mode)) return fail(file_op_error_text(folder.string() + " is a symbolic link"));
  if (!S_ISDIR(info.st_mode)) return fail(file_op_error_errno(ENOTDIR));
  if (info.st_uid != ::geteuid()) return fail(file_op_error_text(folder.string() + " belongs to another user"));
  return {};
}

stdfs::path disk_image_path(const stdfs::path& folder, std::string_view version) {
  return folder / ("PellaroDesktop_v" + std::string(version) + ".dmg");
}

}  // namespace pellaro
