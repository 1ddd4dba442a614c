#pragma once
// What a lane's connections hold that nobody has read.
//
// A server may send bytes beyond an answer's declared length. curl reads a body no further than
// its length, so such bytes wait for the next answer on that connection and would be read as its
// head. They wait in one of two places: on the socket, or, when they came in the same TLS record
// as the body's end, inside the TLS session, where no look at the socket can see them. And they
// may wait on any connection a transfer used, not only the last: after a redirect, on the
// connection to the first server.
//
// So the lane learns every connection it holds: curl opens and closes their sockets through the
// lane's callbacks, and each TLS session is noted when an answer's head arrives over it and
// forgotten when OpenSSL frees it. Before the lane is used again every one of them is looked at.
//
// Used by the thread that holds the lane alone; curl calls back on that thread.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <vector>

namespace pellaro::api {

class LaneConnections {
 public:
  LaneConnections() = default;
  ~LaneConnections();
  LaneConnections(const LaneConnections&) = delete;
  LaneConnections& operator=(const LaneConnections&) = delete;

  // Has curl open and close the transfer's sockets through this lane.
  CURLcode attach(CURL* easy);
  // The TLS session of the connection an answer is arriving on, if it goes over TLS.
  void note_session_of(CURL* easy);
  // Whether any connection has something to read: bytes on its socket or in its TLS session
  // that no answer asked for, or the server's close.
  bool any_unread() const;

 private:
  static int session_slot();
  static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* self, curl_socket_t socket);
  static void forget_session(void* session, void* self, CRYPTO_EX_DATA*, int, long, void*);

  std::vector<curl_socket_t> sockets_;
  std::vector<SSL*> sessions_;  // alive: each is forgotten as OpenSSL frees it
};

}  // namespace pellaro::api
