#pragma once
// The launcher update that the last version check found, shared by the update commands.
#include <mutex>

namespace pellaro {

struct PendingUpdate {
  std::mutex mutex;
};

}  // namespace pellaro
