#pragma once
// The process list on Linux: the target of every /proc/<pid>/exe link.
#include <filesystem>

#include "platform/processes.h"

namespace pellaro::platform {

class ProcFsProcessList final : public ProcessList {
 public:
  // `proc_root` is "/proc" except in tests, which build a stand-in tree.
  explicit ProcFsProcessList(std::filesystem::path proc_root = "/proc") : root_(std::move(proc_root)) {}

  // Links of other users' processes cannot be read without privileges, and processes end while
  // the folder is read: both are skipped. A process whose executable file was deleted reads as
  // "{path} (deleted)", which still lies under the folder it ran from.
  std::vector<std::string> executable_paths() const override;

 private:
  std::filesystem::path root_;
};

}  // namespace pellaro::platform
