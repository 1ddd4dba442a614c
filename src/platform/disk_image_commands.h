#pragma once
// The command lines behind the disk-image layer, one set per platform. They are plain argument
// lists (program path first) so that each can be checked word by word without the tools.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/disk_image.h"

namespace pellaro::platform {

using Arguments = std::vector<std::string>;

struct DiskImageCommands {
  std::function<Arguments(const std::filesystem::path& image, const std::filesystem::path& mount_point)> attach;
  std::function<Arguments(const std::filesystem::path& mount_point)> detach;
  std::function<Arguments(const std::filesystem::path& from, const std::filesystem::path& to)> copy_bundle;
  // The mount points at or below a folder, in the order they were attached. Not a command: the
  // system's mount table is read directly.
  std::function<std::vector<std::filesystem::path>(const std::filesystem::path& folder)> mounts_under;
};

// macOS: hdiutil attaches the image without showing it in the Finder and without opening it,
// detaches it by force; ditto copies a bundle with its modes, links, times and extended
// attributes. The mount table (getmntinfo) is read by the macOS backend, which is not built here:
// these command lines leave `mounts_under` unset.
DiskImageCommands macos_disk_image_commands();
// macOS: how the system opener opens a file or URL for the user; "--" ends the options, so a
// target that begins with "-" is never read as one.
Arguments macos_open_command(const std::string& target);

// Linux: the installer is a SquashFS image, attached read-only through FUSE with squashfuse and
// detached with fusermount (lazily, so that a busy mount still goes); cp copies the bundle with
// its modes, times and links; mounts are read from /proc/self/mountinfo. `fusermount` is the path
// of fusermount3 or of the older fusermount.
DiskImageCommands linux_disk_image_commands(std::string fusermount);
// Linux: the mount points of this process's mount table at or below `folder`'s own path (symbolic
// links in its parents resolved, never the folder's own name), in the order they were mounted.
std::vector<std::filesystem::path> linux_mounts_under(const std::filesystem::path& folder);
// The fusermount of this system: "/usr/bin/fusermount3" when it exists, else "/usr/bin/fusermount".
std::string find_fusermount();

// Runs the commands with run_tool.
class ToolDiskImages final : public DiskImages {
 public:
  explicit ToolDiskImages(DiskImageCommands commands) : commands_(std::move(commands)) {}

  Result<void, ToolFailure> attach(const std::filesystem::path& image,
                                   const std::filesystem::path& mount_point) override;
  void detach(const std::filesystem::path& mount_point) override;
  // Nothing where the commands cannot list the mounts.
  void detach_all_under(const std::filesystem::path& folder) override;
  Result<void, ToolFailure> copy_bundle(const std::filesystem::path& from,
                                        const std::filesystem::path& to) override;

 private:
  DiskImageCommands commands_;
};

}  // namespace pellaro::platform
