#include "platform/processes_linux.h"

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace pellaro::platform {
namespace {

bool is_process_id(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

// The link's target, or nothing when it cannot be read.
bool read_link(const std::string& link, std::string& target) {
  std::size_t size = 256;
  for (;;) {
    target.resize(size);
    const ssize_t length = ::readlink(link.c_str(), target.data(), size);
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) < size) {
      target.resize(static_cast<std::size_t>(length));
      return true;
    }
    size *= 2;  // the target may have been cut short
  }
}

}  // namespace

std::vector<std::string> ProcFsProcessList::executable_paths() const {
  std::vector<std::string> paths;
  // opendir/readdir rather than std::filesystem: no exceptions, and entries that vanish while
  // the folder is read are simply skipped.
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(root_.c_str()), ::closedir);
  if (!folder) return paths;
  std::string target;
  while (const dirent* entry = ::readdir(folder.get())) {
    if (!is_process_id(entry->d_name)) continue;
    const std::string link = (root_ / entry->d_name / "exe").string();
    if (read_link(link, target)) paths.push_back(target);
  }
  return paths;
}

}  // namespace pellaro::platform
