#pragma once
// The folder where an update keeps what it writes outside the application: the downloaded
// installer and the folder it is attached at.
#include <filesystem>
#include <string_view>

#include "api/proxy.h"
#include "core/result.h"

namespace pellaro {

namespace platform { class DiskImages; }

inline constexpr std::string_view work_folder_name = "PellaroDesktopUpdate";

// "PellaroDesktopUpdate" in the user's own temporary folder: TMPDIR when it is set, else
// XDG_RUNTIME_DIR, else the cache folder in the home folder (HOME, else the password database).
// Never a fixed name in a folder every user can write, where another user could make it first.
// The path is made absolute, so that no tool reads it as an option. `io` when there is no home.
Result<std::filesystem::path> update_work_folder(const api::EnvLookup& environment);

// Clears the folder's place, then makes the folder again, private to this user, with any missing
// parents. A folder of this user's has any image still attached inside detached (an update
// stopped while its image was attached leaves it so, holding the space of its installer and
// keeping the folder from being removed) and is removed with everything in it; anything else there
// is removed without following it, so a symbolic link goes and what it leads to stays; another
// user's folder is left as it is (removed only when empty). Failures to remove are ignored.
// Refused (`io`) when what is there afterwards is a symbolic link, not a folder, or belongs to
// another user.
Result<void> prepare_work_folder(const std::filesystem::path& folder, platform::DiskImages& images);

// "PellaroDesktop_v{version}.dmg" in the folder. The name keeps the macOS installer's extension
// on every platform; only the image's format differs.
std::filesystem::path disk_image_path(const std::filesystem::path& folder, std::string_view version);

}  // namespace pellaro
