#include "updater/bundle.h"

#include "core/fs.h"
#include "platform/disk_image.h"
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

std::error_code rename_folder(const stdfs::path& from, const stdfs::path& to) {
  std::error_code error;
  stdfs::rename(from, to, error);
  return error;
}

Result<void> replace_bundle(platform::DiskImages& images, const stdfs::path& image, const stdfs::path& bundle,
                            const RenameFolder& rename) {
  if (!parent_of(bundle)) return fail(update_errors::install_failed("unknown app folder"));
  if (!bundle.has_filename()) return fail(update_errors::install_failed("unknown app name"));
  const stdfs::path staging = staging_copy_for(bundle);
  const stdfs::path backup = backup_for(bundle);

  const stdfs::path mount_point = mount_point_for(image);
  (void)fs::create_folders(mount_point);
  if (!images.attach(image, mount_point)) return fail(update_errors::install_failed("the disk image couldn't be opened"));
  MountedImage mounted(images, mount_point);

  auto new_bundle = first_app_in(mount_point);
  if (!new_bundle) return fail(std::move(new_bundle).error());
  if (!*new_bundle) return fail(update_errors::install_failed("no app was found in the disk image"));

  (void)fs::remove_tree(staging);
  (void)fs::remove_tree(backup);
  if (auto copied = images.copy_bundle(**new_bundle, staging); !copied) {
    if (copied.error() == platform::ToolFailure::not_started)
      return fail(update_errors::install_failed("the new version couldn't be copied"));
    (void)fs::remove_tree(staging);
    return fail(update_errors::no_write_access());
  }

  if (auto moved = rename(bundle, backup)) {
    (void)fs::remove_tree(staging);
    if (is_permission_denied(moved)) return fail(update_errors::no_write_access());
    return fail(update_errors::install_failed("the current version couldn't be moved"));
  }
  if (rename(staging, bundle)) {
    (void)rename(backup, bundle);
    (void)fs::remove_tree(staging);
    return fail(update_errors::install_failed("the new version couldn't be put in place"));
  }
  (void)fs::remove_tree(backup);
  return {};
}

}  // namespace pellaro
