#pragma once
// Pooled connections, kept so that no two threads ever touch the same one.
//
// curl can keep its connection pool in a share handle, but with curl 7.88 that pool is not safe
// across threads at once: under load, transfers fail with send errors on connections another
// thread has just returned. So each transfer runs on a "lane": a multi handle, with the pool of
// idle connections that multi handle keeps, taken by one transfer at a time. A transfer takes
// the free lane that last served its origin (whose connection is likely still open), else any
// free lane, else a new one. Name look-ups are still shared through the share handle, which is
// safe across threads.
//
// A lane is only taken again while none of its connections has anything to read (see
// lane_connections.h): bytes a server sent beyond an answer's declared length would be read as
// the head of the next answer, and a server that closed a connection has left it useless. Such
// a lane is closed, with its connections, and a new one is made.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/lane_connections.h"

namespace pellaro::api {

// A multi handle and what its connections hold. Closing it closes its connections.
class Lane {
 public:
  // An empty lane (no multi handle) when curl cannot make one.
  static Lane open();
  Lane() = default;
  ~Lane();
  Lane(Lane&& other) noexcept;
  Lane& operator=(Lane&& other) noexcept;

  CURLM* multi() const { return multi_; }
  LaneConnections& connections() { return *connections_; }
  const std::string& origin() const { return origin_; }
  void set_origin(std::string origin) { origin_ = std::move(origin); }

 private:
  CURLM* multi_ = nullptr;
  // Outlives the multi handle: curl reports the sockets it closes while the lane closes.
  std::unique_ptr<LaneConnections> connections_;
  std::string origin_;  // of the lane's latest transfer
};

class ConnectionLanes {
 public:
  ConnectionLanes() = default;
  ConnectionLanes(const ConnectionLanes&) = delete;
  ConnectionLanes& operator=(const ConnectionLanes&) = delete;

  // A lane for a transfer to `origin` (scheme, host and port); an empty one when curl cannot
  // make one. The lane belongs to the caller until it is given back.
  Lane take(const std::string& origin);
  // Returns a lane whose transfer is over. Beyond `max_idle` free lanes, the oldest is closed.
  void give_back(Lane lane, std::string origin);

  static constexpr std::size_t max_idle = 16;

 private:
  std::mutex mutex_;
  std::vector<Lane> idle_;  // most recently returned last
};

// Takes a lane and gives it back when it goes out of scope.
class LaneLease {
 public:
  LaneLease(ConnectionLanes& lanes, std::string origin)
      : lanes_(lanes), origin_(std::move(origin)), lane_(lanes.take(origin_)) {}
  ~LaneLease() {
    if (lane_.multi() != nullptr) lanes_.give_back(std::move(lane_), std::move(origin_));
  }
  LaneLease(const LaneLease&) = delete;
  LaneLease& operator=(const LaneLease&) = delete;

  CURLM* get() const { return lane_.multi(); }
  LaneConnections& connections() { return lane_.connections(); }

 private:
  ConnectionLanes& lanes_;
  std::string origin_;
  Lane lane_;
};

}  // namespace pellaro::api
