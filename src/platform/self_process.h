#pragma once
// The running launcher itself: where its executable lies, and starting it again.
#include <filesystem>
#include <string>

#include "core/result.h"

namespace pellaro::platform {

class SelfProcess {
 public:
  virtual ~SelfProcess() = default;
  // The path of the running executable as the system reports it (not yet resolved), or the
  // system's text of why it cannot be told.
  virtual Result<std::filesystem::path, std::string> executable() const = 0;
  // Ends this launcher and starts `executable` in its place with the launcher's own arguments,
  // such that the two never run side by side. Returns only when that cannot be done, with the
  // system's text (a stand-in for tests may return success).
  virtual Result<void, std::string> restart(const std::filesystem::path& executable) = 0;
};

}  // namespace pellaro::platform
