#include "throttle/throttle.h"

namespace pellaro {

void Throttle::set_limit(std::uint32_t mbps) {
  bytes_per_second_.store(std::uint64_t{mbps} * 125000, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  next_.reset();
}

}  // namespace pellaro
