#pragma once
// An opener for tests: records every target it is asked to open and can be told to fail.
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.h"

namespace pellaro::testing {

class RecordingOpener final : public platform::Opener {
 public:
  Result<void, std::string> open(const std::string& target) override {
    opened.push_back(target);
    if (failure) return fail(*failure);
    return {};
  }

  std::vector<std::string> opened;     // every target, in call order (failed calls included)
  std::optional<std::string> failure;  // when set, every call fails with this text
};

}  // namespace pellaro::testing
