#pragma once
// Installer disk images: attaching one read-only at a folder, detaching it again, and copying the
// application bundle out of it. The tools are system programs, started without a shell and
// waited for; a backend is the argument lists it hands them (disk_image_commands.h).
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace pellaro::platform {

// How a tool run went wrong.
enum class ToolFailure {
  not_started,  // the program could not be started or waited for
  failed,       // it ended with a status other than 0, or by a signal
};

class DiskImages {
 public:
  virtual ~DiskImages() = default;
  // Attaches `image` read-only at `mount_point`, an existing folder, and waits until it is there.
  virtual Result<void, ToolFailure> attach(const std::filesystem::path& image,
                                           const std::filesystem::path& mount_point) = 0;
  // Detaches whatever is attached at `mount_point`, also while it is in use. Callers cannot do
  // anything about a failure, so there is none to report.
  virtual void detach(const std::filesystem::path& mount_point) = 0;
  // Detaches every image attached at or below `folder`, the innermost first: what an update that
  // was stopped while its image was attached left behind. The folder's own path counts: when
  // `folder` is a symbolic link, nothing is below it and what it leads to is left alone. Failures
  // go unreported, as in detach.
  virtual void detach_all_under(const std::filesystem::path& folder) = 0;
  // Copies the bundle folder `from` to `to` (which must not exist yet), keeping the modes, times
  // and symbolic links of everything in it.
  virtual Result<void, ToolFailure> copy_bundle(const std::filesystem::path& from,
                                                const std::filesystem::path& to) = 0;
};

// Starts `arguments` (the program's path first, never looked up on PATH, never through a shell)
// with its standard streams on /dev/null and a clean signal mask, and waits for it.
Result<void, ToolFailure> run_tool(const std::vector<std::string>& arguments);

}  // namespace pellaro::platform
