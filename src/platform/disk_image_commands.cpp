#include "platform/disk_image_commands.h"

#include <sys/wait.h>
#include <unistd.h>

#include "platform/spawn_settings.h"

namespace pellaro::platform {

Result<void, ToolFailure> run_tool(const std::vector<std::string>& arguments) {
  auto ran = run_silenced(arguments, false);
  if (!ran) return fail(ToolFailure::not_started);
  if (WIFEXITED(*ran) && WEXITSTATUS(*ran) == 0) return {};
  return fail(ToolFailure::failed);
}

DiskImageCommands macos_disk_image_commands() {
  DiskImageCommands commands;
  commands.attach = [](const std::filesystem::path& image, const std::filesystem::path& mount_point) {
    return Arguments{"/usr/bin/hdiutil", "attach",      "-nobrowse",         "-readonly", "-noautoopen",
                     "-quiet",           "-mountpoint", mount_point.string(), image.string()};
  };
  commands.detach = [](const std::filesystem::path& mount_point) {
    return Arguments{"/usr/bin/hdiutil", "detach", "-quiet", "-force", mount_point.string()};
  };
  commands.copy_bundle = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    return Arguments{"/usr/bin/ditto", from.string(), to.string()};
  };
  return commands;
}

Arguments macos_open_command(const std::string& target) { return {"/usr/bin/open", "--", target}; }

DiskImageCommands linux_disk_image_commands(std::string fusermount) {
  DiskImageCommands commands;
  commands.attach = [](const std::filesystem::path& image, const std::filesystem::path& mount_point) {
    return Arguments{"/usr/bin/squashfuse", "-o", "ro", image.string(), mount_point.string()};
  };
  commands.detach = [fusermount](const std::filesystem::path& mount_point) {
    return Arguments{fusermount, "-u", "-z", mount_point.string()};
  };
  commands.copy_bundle = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    return Arguments{"/usr/bin/cp", "-R", "--no-dereference", "--preserve=mode,timestamps,links",
                     "--no-target-directory", "--", from.string(), to.string()};
  };
  return commands;
}

std::string find_fusermount() {
  if (::access("/usr/bin/fusermount3", X_OK) == 0) return "/usr/bin/fusermount3";
  return "/usr/bin/fusermount";
}

Result<void, ToolFailure> ToolDiskImages::attach(const std::filesystem::path& image,
                                                 const std::filesystem::path& mount_point) {
  return run_tool(commands_.attach(image, mount_point));
}

void ToolDiskImages::detach(const std::filesystem::path& mount_point) {
  (void)run_tool(commands_.detach(mount_point));
}

Result<void, ToolFailure> ToolDiskImages::copy_bundle(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
  return run_tool(commands_.copy_bundle(from, to));
}

}  // namespace pellaro::platform
