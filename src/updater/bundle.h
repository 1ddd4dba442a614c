#pragma once
// Putting a new application bundle in the place of the running one: the bundle is found from the
// executable, the new one is copied out of the attached installer next to it, the old one moves
// aside as a backup, the new one moves in, and on any failure the old one is put back.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "core/result.h"

namespace pellaro {

namespace platform { class DiskImages; }

// The running application: its executable resolved (symbolic links followed) and the bundle
// that holds it ("….app/Contents/MacOS/<program>").
struct BundleLocation {
  std::filesystem::path executable;
  std::filesystem::path bundle;
};

// The executable's parent taken three times must exist and have the extension "app" (matched
// exactly); none when the path cannot be resolved or is not laid out so.
std::optional<BundleLocation> locate_bundle(const std::filesystem::path& executable);

// A bundle the system runs from a translocated copy or straight from a mounted installer, where
// replacing it would not last.
bool is_on_disk_image(const std::filesystem::path& bundle);

// The folder the installer is attached at: the image's path with the extension "mount".
std::filesystem::path mount_point_for(const std::filesystem::path& image);

// The two hidden neighbours of a bundle: ".{name}.update" (the new bundle while it is copied)
// and ".{name}.previous" (the old one while the new one moves in).
std::filesystem::path staging_copy_for(const std::filesystem::path& bundle);
std::filesystem::path backup_for(const std::filesystem::path& bundle);

// Renames a folder; the real one is std::filesystem::rename. Tests put a failing one in.
using RenameFolder = std::function<std::error_code(const std::filesystem::path& from,
                                                   const std::filesystem::path& to)>;
std::error_code rename_folder(const std::filesystem::path& from, const std::filesystem::path& to);

// Attaches `image`, copies the first "*.app" in it next to `bundle` and swaps the two. The image
// is detached on every way out once it was attached. Failures: `install_failed` with its reason,
// `io` when the attached image cannot be listed, `permission` when the copy fails or moving the
// old bundle aside is refused (the caller turns that into a manual update).
Result<void> replace_bundle(platform::DiskImages& images, const std::filesystem::path& image,
                            const std::filesystem::path& bundle, const RenameFolder& rename = rename_folder);

}  // namespace pellaro
