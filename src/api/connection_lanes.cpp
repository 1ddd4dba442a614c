#include "api/connection_lanes.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace pellaro::api {

Lane Lane::open() {
  Lane lane;
  lane.connections_ = std::make_unique<LaneConnections>();
  lane.multi_ = curl_multi_init();
  return lane;
}

Lane::~Lane() {
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

Lane::Lane(Lane&& other) noexcept
    : multi_(std::exchange(other.multi_, nullptr)),
      connections_(std::move(other.connections_)),
      origin_(std::move(other.origin_)) {}

Lane& Lane::operator=(Lane&& other) noexcept {
  if (this != &other) {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = std::exchange(other.multi_, nullptr);
    connections_ = std::move(other.connections_);
    origin_ = std::move(other.origin_);
  }
  return *this;
}

Lane ConnectionLanes::take(const std::string& origin) {
  std::optional<Lane> chosen;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      // Newest first: its connections are the least likely to have been closed meanwhile.
      auto same_origin = std::find_if(idle_.rbegin(), idle_.rend(),
                                      [&](const Lane& lane) { return lane.origin() == origin; });
      auto found = same_origin != idle_.rend() ? std::prev(same_origin.base()) : std::prev(idle_.end());
      chosen = std::move(*found);
      idle_.erase(found);
    }
  }
  // The lane is ours alone now: its connections stay as its last transfer left them. One with
  // anything to read closes the lane (outside the lock: closing connections may take a moment).
  if (chosen && !chosen->connections().any_unread()) return std::move(*chosen);
  chosen.reset();
  return Lane::open();
}

void ConnectionLanes::give_back(Lane lane, std::string origin) {
  lane.set_origin(std::move(origin));
  std::optional<Lane> surplus;
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(lane));
    if (idle_.size() > max_idle) {
      surplus = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }
  // Closing connections may take a moment; not under the lock (`surplus` closes here).
}

}  // namespace pellaro::api
