#include "api/connection_lanes.h"

#include <algorithm>

namespace pellaro::api {

ConnectionLanes::~ConnectionLanes() {
  for (const Lane& lane : idle_) curl_multi_cleanup(lane.multi);
}

CURLM* ConnectionLanes::take(const std::string& origin) {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      // Newest first: its connections are the least likely to have been closed meanwhile.
      auto same_origin = std::find_if(idle_.rbegin(), idle_.rend(),
                                      [&](const Lane& lane) { return lane.origin == origin; });
      auto chosen = same_origin != idle_.rend() ? std::prev(same_origin.base()) : std::prev(idle_.end());
      CURLM* multi = chosen->multi;
      idle_.erase(chosen);
      return multi;
    }
  }
  return curl_multi_init();
}

void ConnectionLanes::give_back(CURLM* lane, std::string origin) {
  CURLM* surplus = nullptr;
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(Lane{lane, std::move(origin)});
    if (idle_.size() > max_idle) {
      surplus = idle_.front().multi;
      idle_.erase(idle_.begin());
    }
  }
  // Closing connections may take a moment; not under the lock.
  if (surplus != nullptr) curl_multi_cleanup(surplus);
}

}  // namespace pellaro::api
