#include "api/connection_lanes.h"

#include <poll.h>

#include <algorithm>

namespace pellaro::api {

namespace {

// Whether an idle connection has something to read: bytes nobody asked for, or its end.
bool has_unread_input(curl_socket_t socket) {
  if (socket == CURL_SOCKET_BAD) return false;
  pollfd watched{socket, POLLIN, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

ConnectionLanes::~ConnectionLanes() {
  for (const Lane& lane : idle_) curl_multi_cleanup(lane.multi);
}

CURLM* ConnectionLanes::take(const std::string& origin) {
  Lane chosen{nullptr, {}, CURL_SOCKET_BAD};
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      // Newest first: its connections are the least likely to have been closed meanwhile.
      auto same_origin = std::find_if(idle_.rbegin(), idle_.rend(),
                                      [&](const Lane& lane) { return lane.origin == origin; });
      auto found = same_origin != idle_.rend() ? std::prev(same_origin.base()) : std::prev(idle_.end());
      chosen = std::move(*found);
      idle_.erase(found);
    }
  }
  // The lane is ours alone now: its connection stays as its last transfer left it.
  if (chosen.multi != nullptr && !has_unread_input(chosen.kept)) return chosen.multi;
  if (chosen.multi != nullptr) curl_multi_cleanup(chosen.multi);
  return curl_multi_init();
}

void ConnectionLanes::give_back(CURLM* lane, std::string origin, curl_socket_t kept) {
  CURLM* surplus = nullptr;
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(Lane{lane, std::move(origin), kept});
    if (idle_.size() > max_idle) {
      surplus = idle_.front().multi;
      idle_.erase(idle_.begin());
    }
  }
  // Closing connections may take a moment; not under the lock.
  if (surplus != nullptr) curl_multi_cleanup(surplus);
}

}  // namespace pellaro::api
