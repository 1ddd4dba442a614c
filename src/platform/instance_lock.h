#pragma once
// One launcher process per application-data folder. The first process holds an exclusive lock
// on the folder's "launcher.lock" for its whole life (the system drops it when the process ends,
// however it ends); a later process finds it taken. The launcher that holds it also takes
// requests on "launcher.socket" to show its window, so that a second start can hand over to it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/unique_fd.h"

namespace pellaro::platform {

class InstanceLock {
 public:
  // Creates the folder if needed and takes the lock without waiting: the lock, nothing when
  // another process holds it, or the system's complaint when the lock file cannot be used.
  static Result<std::optional<InstanceLock>, std::string> try_take(const std::filesystem::path& data);

 private:
  explicit InstanceLock(UniqueFd file) : file_(std::move(file)) {}
  UniqueFd file_;
};

// The running launcher's side of "show your window".
class ShowRequests {
 public:
  // Listens on the folder's socket, replacing one that an ended launcher left behind; only the
  // holder of the folder's InstanceLock may call this.
  static Result<ShowRequests, std::string> listen(const std::filesystem::path& data);

  // Readable while a request waits.
  int fd() const { return socket_.get(); }
  // Takes one waiting request (if any), runs `show` and then tells the asker it was done.
  void answer_one(const std::function<void()>& show);

 private:
  explicit ShowRequests(UniqueFd socket) : socket_(std::move(socket)) {}
  UniqueFd socket_;
};

// How a process's start on a data folder went.
struct FolderClaim {
  enum class Outcome {
    taken,           // this process holds the folder now (`lock`)
    shown_elsewhere, // the launcher that holds it showed its window
    held_elsewhere,  // another process holds it and did not answer
    unavailable,     // the lock file cannot be used (`detail`); nothing holds the folder
  };
  Outcome outcome = Outcome::unavailable;
  std::optional<InstanceLock> lock;
  std::string detail;
};

// Takes the folder, or asks its holder to show its window. A holder that does not answer may be
// ending, so both are tried again until `patience` has passed.
FolderClaim claim_or_show(const std::filesystem::path& data, std::chrono::milliseconds patience);

// A later process's side: asks the launcher that holds the folder to show its window. True once
// that launcher has answered; false when none answered within `timeout` (none listens, or the
// holder is ending).
bool ask_to_show(const std::filesystem::path& data, std::chrono::milliseconds timeout);

}  // namespace pellaro::platform
