#include "platform/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/data_layout.h"

namespace pellaro::platform {

namespace {

std::string system_text(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// The socket's address; nothing when the path does not fit the address's fixed field.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& data) {
  const std::string path = data_layout::instance_socket(data).native();
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

Result<std::optional<InstanceLock>, std::string> InstanceLock::try_take(const std::filesystem::path& data) {
  std::error_code created;
  std::filesystem::create_directories(data, created);
  if (created) return fail("cannot create " + data.native() + ": " + created.message());
  const auto path = data_layout::instance_lock_file(data);
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!file.is_open()) return fail(system_text("cannot open " + path.native(), errno));
  // flock belongs to the open file, not the process: it holds as long as this descriptor does.
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    if (errno != EINTR) return fail(system_text("cannot lock " + path.native(), errno));
  }
  return std::optional<InstanceLock>(InstanceLock(std::move(file)));
}

Result<ShowRequests, std::string> ShowRequests::listen(const std::filesystem::path& data) {
  auto address = socket_address(data);
  if (!address) return fail(std::string("the data folder's path is too long for a socket"));
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.is_open()) return fail(system_text("cannot make a socket", errno));
  ::unlink(address->sun_path);  // left by a launcher that ended; the lock says none runs now
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(socket.get(), 8) != 0)
    return fail(system_text(std::string("cannot listen on ") + address->sun_path, errno));
  return ShowRequests(std::move(socket));
}

void ShowRequests::answer_one(const std::function<void()>& show) {
  UniqueFd asker(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!asker.is_open()) return;
  show();
  // One byte fits in any fresh socket's buffer; an asker that went away meanwhile loses nothing.
  (void)::send(asker.get(), "k", 1, MSG_NOSIGNAL);
}

bool ask_to_show(const std::filesystem::path& data, std::chrono::milliseconds timeout) {
  auto address = socket_address(data);
  if (!address) return false;
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.is_open()) return false;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return false;
  pollfd answer{socket.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&answer, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  char byte = 0;
  return ::recv(socket.get(), &byte, 1, 0) == 1;
}

FolderClaim claim_or_show(const std::filesystem::path& data, std::chrono::milliseconds patience) {
  using Outcome = FolderClaim::Outcome;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto lock = InstanceLock::try_take(data);
    if (!lock) return FolderClaim{Outcome::unavailable, std::nullopt, std::move(lock).error()};
    if (*lock) return FolderClaim{Outcome::taken, std::move(*lock), {}};
    if (ask_to_show(data, std::chrono::seconds(2))) return FolderClaim{Outcome::shown_elsewhere, std::nullopt, {}};
    if (std::chrono::steady_clock::now() >= deadline) return FolderClaim{Outcome::held_elsewhere, std::nullopt, {}};
    // The holder may be ending (its window is gone, its lock not yet); ask again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace pellaro::platform
