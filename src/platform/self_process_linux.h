#pragma once
#include <string>
#include <vector>

#include "platform/self_process.h"

namespace pellaro::platform {

// Linux: the executable from /proc/self/exe; the restart replaces the process image in place
// (same process id), so the old launcher is gone the moment the new one starts.
class ExecSelfProcess final : public SelfProcess {
 public:
  // `arguments`: the launcher's command line after the program name, as it was started.
  explicit ExecSelfProcess(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

  Result<std::filesystem::path, std::string> executable() const override;
  Result<void, std::string> restart(const std::filesystem::path& executable) override;

 private:
  std::vector<std::string> arguments_;
};

}  // namespace pellaro::platform
