#include "support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace pellaro::testing {
namespace {

// What the holder reports back: the step that failed (0 for none) and its errno.
struct Report {
  int step = 0;
  int error = 0;
};

bool write_text(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
  ::close(fd);
  return ok;
}

const char* step_name(int step) {
  switch (step) {
    case 1: return "making a mount namespace";
    case 2: return "mapping the user into it";
    case 3: return "making its mounts private";
    default: return "mounting a tmpfs";
  }
}

}  // namespace

SmallDisk::SmallDisk(const std::filesystem::path& mount_point, std::size_t bytes) {
  // Everything the child needs is made before fork: after it, only system calls are safe.
  const std::string point = mount_point.string();
  const std::string options = "size=" + std::to_string(bytes);
  const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1";
  const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1";
  int report_pipe[2], hold_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0 || ::pipe2(hold_pipe, O_CLOEXEC) != 0) {
    reason_ = std::string("no pipe: ") + std::strerror(errno);
    return;
  }
  holder_ = ::fork();
  if (holder_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The holder keeps only its own ends: the test's end of the hold pipe must be the last one.
    ::close(report_pipe[0]);
    ::close(hold_pipe[1]);
    Report report;
    // Root makes a mount namespace directly; anyone else needs a user namespace around it.
    if (::unshare(CLONE_NEWNS) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        report = {1, errno};
      } else if (!write_text("/proc/self/setgroups", "deny") ||
                 !write_text("/proc/self/uid_map", uid_map.c_str()) ||
                 !write_text("/proc/self/gid_map", gid_map.c_str())) {
        report = {2, errno};
      }
    }
    // Private first, so that the tmpfs cannot spread to the namespace the test runs in.
    if (report.step == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) report = {3, errno};
    if (report.step == 0 && ::mount("tmpfs", point.c_str(), "tmpfs", 0, options.c_str()) != 0) report = {4, errno};
    (void)::write(report_pipe[1], &report, sizeof report);
    char byte;
    while (::read(hold_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(report_pipe[1]);
  ::close(hold_pipe[0]);
  hold_fd_ = hold_pipe[1];
  Report report;
  ssize_t got;
  do {
    got = ::read(report_pipe[0], &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  ::close(report_pipe[0]);
  if (holder_ < 0) {
    reason_ = std::string("no child process: ") + std::strerror(errno);
  } else if (got != static_cast<ssize_t>(sizeof report)) {
    reason_ = "the mount holder ended early";
  } else if (report.step != 0) {
    reason_ = std::string("no small disk here: ") + step_name(report.step) + " failed: " + std::strerror(report.error);
  }
  path_ = std::filesystem::path("/proc") / std::to_string(holder_) / "root" / mount_point.relative_path();
}

SmallDisk::~SmallDisk() {
  if (hold_fd_ >= 0) ::close(hold_fd_);
  if (holder_ > 0) {
    int status = 0;
    while (::waitpid(holder_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::size_t fill_disk(const std::filesystem::path& file, std::size_t limit) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  const std::vector<char> block(64 * 1024, 'f');
  std::size_t written = 0;
  while (written < limit) {
    ssize_t got = ::write(fd, block.data(), std::min(block.size(), limit - written));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    written += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return written;
}

}  // namespace pellaro::testing
