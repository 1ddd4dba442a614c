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
// A lane is only taken again while the connection its last transfer left open has nothing to
// read: bytes a server sent beyond an answer's declared length would be read as the head of the
// next answer, and a server that closed the connection has left it useless. Such a lane is
// closed, with its connections, and a new one is made. (Stray bytes that came in the same TLS
// record as the body's end wait inside the TLS layer, where this look at the socket cannot see.)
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
  // Returns a lane whose transfer is over, with the socket of the connection that transfer left
  // open (CURL_SOCKET_BAD when none). Beyond `max_idle` free lanes, it is closed instead.
  void give_back(CURLM* lane, std::string origin, curl_socket_t kept = CURL_SOCKET_BAD);

  static constexpr std::size_t max_idle = 16;

 private:
  struct Lane {
    CURLM* multi;
    std::string origin;    // of the lane's latest transfer
    curl_socket_t kept;    // the connection that transfer left open, or CURL_SOCKET_BAD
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
    if (lane_ != nullptr) lanes_.give_back(lane_, std::move(origin_), kept_);
  }
  LaneLease(const LaneLease&) = delete;
  LaneLease& operator=(const LaneLease&) = delete;

  CURLM* get() const { return lane_; }
  // The socket of the connection the lease's transfer leaves open in the lane.
  void keep_connection(curl_socket_t socket) { kept_ = socket; }

 private:
  ConnectionLanes& lanes_;
  std::string origin_;
  CURLM* lane_;
  curl_socket_t kept_ = CURL_SOCKET_BAD;
};

}  // namespace pellaro::api
