#include "updater/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "platform/disk_image.h"
#include "platform/folder_moves.h"
#include "updater/errors.h"
#include "core/utf8.h"

namespace pellaro {
namespace {

namespace stdfs = std::filesystem;

// A parent exists only below a normal name ("." and ".." count as names): a root or an empty
// path has none.
std::optional<stdfs::path> parent_of(const stdfs::path& path) {
  if (path.empty() || !path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

// The name's text with bytes that are not UTF-8 replaced.
std::string name_text(const stdfs::path& path) { return decode_utf8_lossy(path.filename().native()); }

// Detaches the installer on every way out of the replacement once it is attached.
class MountedImage {
 public:
  MountedImage(platform::DiskImages& images, stdfs::path mount_point)
      : images_(images), mount_point_(std::move(mount_point)) {}
  ~MountedImage() { images_.detach(mount_point_); }
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

 private:
  platform::DiskImages& images_;
  stdfs::path mount_point_;
};

// The first entry of the folder, in listing order, whose name has the extension "app". An entry
// that cannot be read ends the listing.
Result<std::optional<stdfs::path>> first_app_in(const stdfs::path& folder) {
  std::error_code error;
  stdfs::directory_iterator entries(folder, error);
  if (error) return fail(file_op_error(error));
  for (; entries != stdfs::directory_iterator(); entries.increment(error)) {
    if (entries->path().extension() == ".app") return std::optional(entries->path());
  }
  return std::optional<stdfs::path>();
}

bool is_permission_denied(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// A bundle that can start: a folder (not a link, which may point anywhere) holding an executable
// program file at `program`.
bool holds_program(const stdfs::path& bundle, const stdfs::path& program) {
  struct stat info {};
  if (::lstat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  const stdfs::path file = bundle / program;
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(file.c_str(), X_OK) == 0;
}

// Copies the new bundle to `staging` and makes sure that it can start and that it survives a power
// loss, all before the running bundle is touched. On failure no staging copy remains.
Result<void> stage_copy(const BundleTools& tools, const stdfs::path& new_bundle, const stdfs::path& staging,
                        const stdfs::path& program) {
  if (auto copied = tools.images.copy_bundle(new_bundle, staging); !copied) {
    if (copied.error() == platform::ToolFailure::not_started)
      return fail(update_errors::install_failed("the new version couldn't be copied"));
    (void)fs::remove_tree(staging);
    return fail(update_errors::no_write_access());
  }
  if (!holds_program(staging, program)) {
    (void)fs::remove_tree(staging);
    return fail(update_errors::install_failed("no app was found in the disk image"));
  }
  if (tools.moves.make_durable(staging)) {
    (void)fs::remove_tree(staging);
    return fail(update_errors::install_failed("the new version couldn't be copied"));
  }
  return {};
}

// Moving the running bundle failed, so nothing changed but the staging copy, which goes.
AppError not_moved(const std::error_code& error, const stdfs::path& staging) {
  (void)fs::remove_tree(staging);
  if (is_permission_denied(error)) return update_errors::no_write_access();
  return update_errors::install_failed("the current version couldn't be moved");
}

// Where the file system cannot exchange: the old bundle moves aside as the backup, the new one
// moves in, and on failure the old one is put back. Between the two renames the bundle's name is
// missing.
Result<void> move_aside_and_in(platform::FolderMoves& moves, const stdfs::path& staging, const stdfs::path& bundle) {
  const stdfs::path backup = backup_for(bundle);
  if (auto moved = moves.rename(bundle, backup)) return fail(not_moved(moved, staging));
  if (moves.rename(staging, bundle)) {
    (void)moves.rename(backup, bundle);
    (void)fs::remove_tree(staging);
    return fail(update_errors::install_failed("the new version couldn't be put in place"));
  }
  // The old bundle goes only once the new one is in place on the disk too.
  if (!moves.make_durable(bundle.parent_path())) (void)fs::remove_tree(backup);
  return {};
}

// Puts the staged copy in the bundle's place in one step, so that the bundle's name holds the old
// or the new version whenever the launcher is stopped; the old one then lies under the staging
// name and goes once the exchange is on the disk.
Result<void> swap_in(platform::FolderMoves& moves, const stdfs::path& staging, const stdfs::path& bundle) {
  const std::error_code exchanged = moves.exchange(staging, bundle);
  if (exchanged == std::errc::not_supported) return move_aside_and_in(moves, staging, bundle);
  if (exchanged) return fail(not_moved(exchanged, staging));
  if (!moves.make_durable(bundle.parent_path())) (void)fs::remove_tree(staging);
  return {};
}

}  // namespace

std::optional<BundleLocation> locate_bundle(const stdfs::path& executable) {
  std::error_code error;
  auto resolved = stdfs::canonical(executable, error);
  if (error) return std::nullopt;
  std::optional<stdfs::path> bundle = resolved;
  for (int i = 0; i < 3 && bundle; ++i) bundle = parent_of(*bundle);
  if (!bundle || bundle->extension() != ".app") return std::nullopt;
  return BundleLocation{resolved, *bundle};
}

bool is_on_disk_image(const stdfs::path& bundle) {
  const std::string& text = bundle.native();
  return text.find("/AppTranslocation/") != std::string::npos || text.starts_with("/Volumes/");
}

stdfs::path mount_point_for(const stdfs::path& image) { return stdfs::path(image).replace_extension("mount"); }

stdfs::path staging_copy_for(const stdfs::path& bundle) {
  return bundle.parent_path() / ("." + name_text(bundle) + ".update");
}

stdfs::path backup_for(const stdfs::path& bundle) {
  return bundle.parent_path() / ("." + name_text(bundle) + ".previous");
}

stdfs::path program_in_bundle(const BundleLocation& location) {
  return location.executable.lexically_relative(location.bundle);
}

Result<void> replace_bundle(const BundleTools& tools, const stdfs::path& image, const BundleLocation& running) {
  const stdfs::path& bundle = running.bundle;
  if (!parent_of(bundle)) return fail(update_errors::install_failed("unknown app folder"));
  if (!bundle.has_filename()) return fail(update_errors::install_failed("unknown app name"));
  const stdfs::path staging = staging_copy_for(bundle);

  const stdfs::path mount_point = mount_point_for(image);
  (void)fs::create_folders(mount_point);
  if (!tools.images.attach(image, mount_point))
    return fail(update_errors::install_failed("the disk image couldn't be opened"));
  MountedImage mounted(tools.images, mount_point);

  auto new_bundle = first_app_in(mount_point);
  if (!new_bundle) return fail(std::move(new_bundle).error());
  if (!*new_bundle) return fail(update_errors::install_failed("no app was found in the disk image"));

  (void)fs::remove_tree(staging);
  (void)fs::remove_tree(backup_for(bundle));
  PELLARO_TRY_VOID(stage_copy(tools, **new_bundle, staging, program_in_bundle(running)));
  return swap_in(tools.moves, staging, bundle);
}

}  // namespace pellaro
