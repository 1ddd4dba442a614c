#pragma once
// Starts a program as a separate process and forgets it: no handle is kept and nothing waits for
// it on the caller's behalf. Never through a shell.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace pellaro::platform {

struct SpawnRequest {
  // A path, or a bare name (no "/") to be looked up on the search path of the child's
  // environment.
  std::string program;
  std::vector<std::string> arguments;  // after the program name, which is the first argument
  std::filesystem::path working_dir;   // the child starts here
  bool operator==(const SpawnRequest&) const = default;
};

class Spawner {
 public:
  virtual ~Spawner() = default;
  // Starts the program and answers its process id, without waiting for it; the child inherits
  // the standard streams and no other descriptor. Fails with the system's error text ("… (os
  // error N)") when the program cannot be found or started (not a valid program, no permission,
  // a working folder that cannot be entered).
  virtual Result<std::int64_t, std::string> start(const SpawnRequest& request) = 0;
};

}  // namespace pellaro::platform
