#include "core/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace pellaro {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::error_code UniqueFd::close() {
  int fd = release();
  // After EINTR the descriptor is gone on Linux; retrying could close another file.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return {errno, std::generic_category()};
  return {};
}

}  // namespace pellaro
