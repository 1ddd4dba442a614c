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
#include <curl/curl.h>

#include <mutex>
#include <string>
#include <vector>

namespace pellaro::api {

class ConnectionLanes {
 public:
  ConnectionLanes() = default;
  ~ConnectionLanes();
  ConnectionLanes(const ConnectionLanes&) = delete;
  ConnectionLanes& operator=(const ConnectionLanes&) = delete;

  // A lane for a transfer to `origin` (scheme, host and port); nullptr when curl cannot make
  // one. The lane belongs to the caller until it is given back.
  CURLM* take(const std::string& origin);
  // Returns a lane whose transfer is over. Beyond `max_idle` free lanes, it is closed instead.
  void give_back(CURLM* lane, std::string origin);

  static constexpr std::size_t max_idle = 16;

 private:
  struct Lane {
    CURLM* multi;
    std::string origin;  // of the lane's latest transfer
  };
  std::mutex mutex_;
  std::vector<Lane> idle_;  // most recently returned last
};

// Takes a lane and gives it back when it goes out of scope.
class LaneLease {
 public:
  LaneLease(ConnectionLanes& lanes, std::string origin)
      : lanes_(lanes), origin_(std::move(origin)), lane_(lanes.take(origin_)) {}
  ~LaneLease() {
    if (lane_ != nullptr) lanes_.give_back(lane_, std::move(origin_));
  }
  LaneLease(const LaneLease&) = delete;
  LaneLease& operator=(const LaneLease&) = delete;

  CURLM* get() const { return lane_; }

 private:
  ConnectionLanes& lanes_;
  std::string origin_;
  CURLM* lane_;
};

}  // namespace pellaro::api
