/*
 * Builds each platform's argument lists for attaching, detaching and copying disk images, and on
 * Linux lists existing mounts by reading the process's mount table. ToolDiskImages holds one
 * DiskImageCommands set and turns each call into one run_tool run, which counts only a normal exit
 * with status 0 as success. detach_all_under gets its list from mounts_under and detaches the
 * entries last to first.
 */
#include "platform/disk_image_commands.h"

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "core/fs.h"
#include "platform/spawn_settings.h"

namespace pellaro::platform {

namespace {

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// The mount table writes space, tab, newline and backslash in a path as octal escapes ("\040").
std::string unescape_mount_field(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape is a backslash plus exactly three octal digits, e.g. "a\040b" becomes 'a', char 32
    // (4*8), 'b'. The i + 3 < size test keeps field[i + 3] in range; anything else is copied byte
    // by byte.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal_digit(field[i + 1]) && is_octal_digit(field[i + 2]) &&
        is_octal_digit(field[i + 3])) {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

bool is_at_or_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Equal paths give ".", so the folder itself counts; "/a/b" against "/a" gives "b" (true), "/c"
  // gives "../c" (false). Paths that cannot be related give an empty result, which is rejected.
  auto relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

Result<void, ToolFailure> run_tool(const std::vector<std::string>& arguments) {
  auto ran = run_silenced(arguments, false);
  if (!ran) return fail(ToolFailure::not_started);
  // A tool killed by a signal fails WIFEXITED and is reported as failed, like a nonzero status.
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
  // fusermount is captured by value, so the lambda keeps its own copy of the chosen path.
  commands.detach = [fusermount](const std::filesystem::path& mount_point) {
    return Arguments{fusermount, "-u", "-z", mount_point.string()};
  };
  commands.copy_bundle = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    return Arguments{"/usr/bin/cp", "-R", "--no-dereference", "--preserve=mode,timestamps,links",
                     "--no-target-directory", "--", from.string(), to.string()};
  };
  // Only the Linux set can list mounts; the macOS set leaves this empty.
  commands.mounts_under = linux_mounts_under;
  return commands;
}

std::vector<std::filesystem::path> linux_mounts_under(const std::filesystem::path& folder) {
  // The mount table holds real paths. Resolving the parents finds a folder reached through a
  // linked parent; the folder's own name stays as it is, so when it is a link nothing is below it,
  // whatever the link leads to.
  std::error_code error;
  // When the parents cannot be resolved, no mounts are reported, so detach_all_under detaches
  // nothing.
  const std::filesystem::path real_parent = std::filesystem::weakly_canonical(folder.parent_path(), error);
  if (error) return {};
  const std::filesystem::path resolved = real_parent / folder.filename();
  // Read through a close-on-exec descriptor, as a game may start on another thread meanwhile.
  auto table_text = fs::read_file("/proc/self/mountinfo");
  if (!table_text) return {};
  std::istringstream table(*table_text);
  std::vector<std::filesystem::path> found;
  std::string line;
  while (std::getline(table, line)) {
    // "{id} {parent} {major:minor} {root} {mount point} ..."
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    // A line with fewer than five fields leaves mount_point empty; an empty path has no root and
    // never counts as below the folder.
    fields >> id >> parent >> device >> root >> mount_point;
    std::filesystem::path point = unescape_mount_field(mount_point);
    if (is_at_or_below(point, resolved)) found.push_back(std::move(point));
  }
  return found;
}

std::string find_fusermount() {
  // The older name is returned without a check; if it is missing too, only detach runs fail, and
  // those go unreported.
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

void ToolDiskImages::detach_all_under(const std::filesystem::path& folder) {
  // With no way to list mounts, stale images stay attached.
  if (!commands_.mounts_under) return;
  const auto mounts = commands_.mounts_under(folder);
  // The last attached first: it may lie inside an earlier one.
  for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) detach(*mount);
}

Result<void, ToolFailure> ToolDiskImages::copy_bundle(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
  return run_tool(commands_.copy_bundle(from, to));
}

}  // namespace pellaro::platform
