#pragma once
// The opener on Linux: hands the target to a launcher program (xdg-open by default), the way the
// desktop opens a URL in the default browser or a folder in the file manager.
#include <string>

#include "platform/opener.h"

namespace pellaro::platform {

class SystemOpener final : public Opener {
 public:
  // `program` is looked up on PATH unless it contains a "/"; tools and tests pass a stand-in.
  explicit SystemOpener(std::string program = "xdg-open") : program_(std::move(program)) {}

  // Runs the program with `target` as its only argument (never through a shell), with standard
  // input, output and error on /dev/null, and waits for it. Fails with the system's text when it
  // cannot be started or waited for, and with "Launcher {command line} failed with {status}"
  // when it exits with a status other than 0 or is ended by a signal. A target beginning with "-"
  // is refused without running anything, since the launcher would read it as an option.
  Result<void, std::string> open(const std::string& target) override;

 private:
  std::string program_;
};

}  // namespace pellaro::platform
