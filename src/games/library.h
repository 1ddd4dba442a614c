#pragma once
// Shared state of the game library, one per process. The catalogue and the job table join the
// limiter as those features land; each field keeps its own lock.
#include "throttle/throttle.h"

namespace pellaro {

struct Library {
  Throttle throttle;
};

}  // namespace pellaro
