#pragma once
// The launcher update that the last version check found, shared by the update commands. The
// lock is held only to replace or copy the value, never across a network or file wait.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace pellaro {

struct AvailableUpdate {
  std::string version;  // the required version text as the check compared it
  std::string url;      // the installer's address exactly as the service gave it
  std::string sha256;   // exactly as the service gave it
  std::uint64_t size = 0;
  bool operator==(const AvailableUpdate&) const = default;
};

struct PendingUpdate {
  std::mutex mutex;
  std::optional<AvailableUpdate> update;

  void replace(std::optional<AvailableUpdate> value) {
    std::lock_guard lock(mutex);
    update = std::move(value);
  }
  std::optional<AvailableUpdate> copy() {
    std::lock_guard lock(mutex);
    return update;
  }
};

}  // namespace pellaro
