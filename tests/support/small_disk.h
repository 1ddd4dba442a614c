#pragma once
// A small file system for one test: a tmpfs of a chosen size, mounted in a mount namespace of
// its own that a child process holds, and reached from the test through /proc/<child>/root. It
// runs out of space for real, so a test sees what a full disk does to the code under test, and
// the mount never shows outside the test. Mounting needs root or a kernel that lets users make
// their own user namespaces; where neither holds, mounted() is false and reason() says why.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace pellaro::testing {

class SmallDisk {
 public:
  // `mount_point` must be an existing, empty folder; `bytes` is the file system's size.
  SmallDisk(const std::filesystem::path& mount_point, std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }
  // The mount point as this process reaches it.
  const std::filesystem::path& path() const { return path_; }

 private:
  pid_t holder_ = -1;
  int hold_fd_ = -1;  // the holder lives until this end of its pipe is closed
  std::string reason_;
  std::filesystem::path path_;
};

// Writes `file` until the disk is full or `limit` bytes are in it; the bytes written.
std::size_t fill_disk(const std::filesystem::path& file, std::size_t limit = SIZE_MAX);

}  // namespace pellaro::testing
