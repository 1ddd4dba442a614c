#pragma once
// Everything a command reaches: the platform layers, the service settings and the two shared
// records. The launcher builds the real context; tests and tools build their own.
#include <string>

#include "games/library.h"
#include "platform/events.h"
#include "platform/opener.h"
#include "platform/paths.h"
#include "version/pending_update.h"

namespace pellaro {

namespace api { class ServiceClient; }
namespace platform {
class Keychain;
class ProcessList;
class Spawner;
}  // namespace platform
class TaskRunner;

struct ServiceConfig {
  std::string origin;              // scheme, host and port; no path, no trailing "/"
  std::string extra_roots_pem;     // roots trusted besides the embedded ones (tests, tools)
};

struct AppContext {
  const platform::DataDirResolver* data_dir = nullptr;
  platform::Opener* opener = nullptr;
  platform::EventSink* events = nullptr;
  TaskRunner* tasks = nullptr;
  api::ServiceClient* http = nullptr;   // the one shared client of this context
  platform::Keychain* keychain = nullptr;        // where the app token lives
  platform::ProcessList* processes = nullptr;    // running processes with their executables
  platform::Spawner* spawner = nullptr;          // starts games
  ServiceConfig service;
  Library* library = nullptr;
  PendingUpdate* pending_update = nullptr;
};

}  // namespace pellaro
