#pragma once
// Starting programs on Linux with posix_spawn. Each child is waited for by a small detached
// thread of its own so that it never lingers as a zombie, without a SIGCHLD handler that would
// take other waits' children away.
#include <optional>
#include <string>
#include <vector>

#include "platform/spawn.h"

namespace pellaro::platform {

class SystemSpawner final : public Spawner {
 public:
  // The child's environment: the launcher's own (read at each start) unless one is given here
  // ("NAME=value" entries; tests and tools set their own search path this way).
  explicit SystemSpawner(std::optional<std::vector<std::string>> environment = std::nullopt)
      : environment_(std::move(environment)) {}

  Result<std::int64_t, std::string> start(const SpawnRequest& request) override;

 private:
  std::optional<std::vector<std::string>> environment_;
};

// Where a bare program name is found: the first executable regular file named `program` in the
// folders of `search_path` (":"-separated; an empty entry is the current folder). A name with a
// "/" is answered as it is. Fails with the system's error number (ENOENT when none is found).
Result<std::string, int> find_program(const std::string& program, const std::string& search_path);

}  // namespace pellaro::platform
