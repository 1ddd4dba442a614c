#pragma once
// The running processes of the computer, each by the path of its executable. Games are started
// and forgotten; whether one still runs is found out each time from this list.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pellaro::platform {

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // Read afresh on every call; processes whose executable path cannot be read are left out.
  // Thread-safe.
  virtual std::vector<std::string> executable_paths() const = 0;
};

// A list given outright and changed at will (tests).
class ListedProcesses final : public ProcessList {
 public:
  explicit ListedProcesses(std::vector<std::string> paths = {}) : paths_(std::move(paths)) {}

  void set(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    paths_ = std::move(paths);
  }
  std::vector<std::string> executable_paths() const override {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

}  // namespace pellaro::platform
