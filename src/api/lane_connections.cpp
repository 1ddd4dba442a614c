#include "api/lane_connections.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace pellaro::api {

namespace {

template <typename T>
void erase_value(std::vector<T>& values, T value) {
  values.erase(std::remove(values.begin(), values.end(), value), values.end());
}

}  // namespace

// The slot in every TLS session where a lane that noted the session leaves itself. OpenSSL calls
// the slot's free function for every session it frees, so the lane hears of it; -1 when OpenSSL
// cannot make the slot.
int LaneConnections::session_slot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &forget_session);
  return slot;
}

LaneConnections::~LaneConnections() {
  // A lane closes its connections first, so no session should be left; one that is left outlives
  // the lane and must not call back into it. (Without the slot none points back here, and those
  // listed may be gone.)
  const int slot = session_slot();
  if (slot < 0) return;
  for (SSL* session : sessions_) SSL_set_ex_data(session, slot, nullptr);
}

CURLcode LaneConnections::attach(CURL* easy) {
  CURLcode status = curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  if (status == CURLE_OK) status = curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  if (status == CURLE_OK) status = curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
  if (status == CURLE_OK) status = curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  return status;
}

void LaneConnections::note_session_of(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return;
  }
  auto* session = static_cast<SSL*>(info->internals);
  if (std::find(sessions_.begin(), sessions_.end(), session) != sessions_.end()) return;
  const int slot = session_slot();
  // Without the slot the lane would not hear when the session goes: it keeps the session's
  // address all the same, and any_unread then refuses the lane rather than look into it.
  if (slot >= 0) SSL_set_ex_data(session, slot, this);
  sessions_.push_back(session);
}

bool LaneConnections::any_unread() const {
  if (!sessions_.empty() && session_slot() < 0) return true;
  for (const SSL* session : sessions_) {
    if (SSL_has_pending(session) == 1) return true;
  }
  std::vector<pollfd> watched;
  for (curl_socket_t socket : sockets_) watched.push_back(pollfd{socket, POLLIN, 0});
  if (watched.empty()) return false;
  // Anything at all: bytes, the server's close, an error, or a socket that is gone.
  return ::poll(watched.data(), watched.size(), 0) != 0;
}

curl_socket_t LaneConnections::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  // Close-on-exec, or a game started while a transfer runs keeps the connection open after the
  // launcher has closed it.
  curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket != CURL_SOCKET_BAD) static_cast<LaneConnections*>(self)->sockets_.push_back(socket);
  return socket;
}

int LaneConnections::close_socket(void* self, curl_socket_t socket) {
  erase_value(static_cast<LaneConnections*>(self)->sockets_, socket);
  return ::close(socket);
}

void LaneConnections::forget_session(void* session, void* self, CRYPTO_EX_DATA*, int, long, void*) {
  if (self != nullptr) erase_value(static_cast<LaneConnections*>(self)->sessions_, static_cast<SSL*>(session));
}

}  // namespace pellaro::api
