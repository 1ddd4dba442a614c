#pragma once
// Opens a URL in the default browser or a folder in the file manager, and waits for the tool.
#include <string>
#include <vector>

#include "core/result.h"

namespace pellaro::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Fails with the opener's own error text.
  virtual Result<void, std::string> open(const std::string& target) = 0;
};

}  // namespace pellaro::platform
