#pragma once
// Putting a new application bundle in the place of the running one: the bundle is found from the
// executable, the new one is copied out of the attached installer next to it, checked and written
// through to the disk, then exchanged with the old one in one step (where the file system cannot,
// the old one moves aside as a backup and the new one moves in, and on failure the old one is put
// back), and the old one is removed.
#include <filesystem>
#include <optional>

#include "core/result.h"

namespace pellaro {

namespace platform {
class DiskImages;
class FolderMoves;
}  // namespace platform

// The running application: its executable resolved (symbolic links followed) and the bundle
// that holds it ("….app/Contents/MacOS/<program>").
struct BundleLocation {
  std::filesystem::path executable;
  std::filesystem::path bundle;
};

// The executable's parent taken three times must exist and have the extension "app" (matched
// exactly); none when the path cannot be resolved or is not laid out so.
std::optional<BundleLocation> locate_bundle(const std::filesystem::path& executable);

// Where the program lies inside the bundle, "Contents/MacOS/<program>"; a new bundle must hold its
// program at the same place.
std::filesystem::path program_in_bundle(const BundleLocation& location);

// A bundle the system runs from a translocated copy or straight from a mounted installer, where
// replacing it would not last.
bool is_on_disk_image(const std::filesystem::path& bundle);

// The folder the installer is attached at: the image's path with the extension "mount".
std::filesystem::path mount_point_for(const std::filesystem::path& image);

// The two hidden neighbours of a bundle: ".{name}.update" (the new bundle while it is copied)
// and ".{name}.previous" (the old one while the new one moves in).
std::filesystem::path staging_copy_for(const std::filesystem::path& bundle);
std::filesystem::path backup_for(const std::filesystem::path& bundle);

// The layers the replacement works through.
struct BundleTools {
  platform::DiskImages& images;
  platform::FolderMoves& moves;
};

// Attaches `image`, copies the first "*.app" in it next to the running bundle and swaps the two.
// The copy must be a folder with an executable program where the running bundle has its own;
// otherwise the running bundle is left untouched. The image is detached on every way out once it
// was attached. Failures: `install_failed` with its reason, `io` when the attached image cannot
// be listed, `permission` when the copy fails or moving the old bundle is refused (the caller
// turns that into a manual update).
Result<void> replace_bundle(const BundleTools& tools, const std::filesystem::path& image,
                            const BundleLocation& running);

}  // namespace pellaro
