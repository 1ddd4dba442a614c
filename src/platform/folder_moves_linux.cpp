/*
 * Implements FolderMoves with Linux system calls; each method reports the system's errno as a
 * std::error_code in the generic category, or an empty code on success.
 */
#include "platform/folder_moves_linux.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "core/unique_fd.h"

namespace pellaro::platform {

namespace {

// The generic category lets callers compare the result with std::errc values, as the not_supported
// check against exchange does.
std::error_code errno_code(int error_number) { return {error_number, std::generic_category()}; }

}  // namespace

std::error_code LinuxFolderMoves::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_code(errno);
  return {};
}

std::error_code LinuxFolderMoves::exchange(const std::filesystem::path& first, const std::filesystem::path& second) {
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return {};
  // errno is copied at once, before the comparisons below, so the code returned is the one
  // renameat2 set.
  const int error_number = errno;
  if (error_number == EINVAL || error_number == ENOTSUP || error_number == ENOSYS)
    return std::make_error_code(std::errc::not_supported);
  return errno_code(error_number);
}

std::error_code LinuxFolderMoves::make_durable(const std::filesystem::path& path) {
  // O_RDONLY opens a folder as well as a file, so one descriptor anywhere on the file system is
  // enough for syncfs.
  UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!opened.is_open()) return errno_code(errno);
  if (::syncfs(opened.get()) != 0) return errno_code(errno);
  return {};
}

}  // namespace pellaro::platform
