#pragma once
// Everything a command reaches: the platform layers, the service settings and the two shared
// records. The context owns none of them and only points to them, so it names them without their
// headers: a command includes what it uses. The launcher builds the real context; tests and
// tools build their own.
#include <string_view>

#include "api/service_config.h"
#include "core/error.h"

namespace pellaro {

namespace api { class ServiceClient; }
namespace platform {
class Clock;
class DataDirResolver;
class DiskImages;
class EventSink;
class Keychain;
class Opener;
class ProcessList;
class SelfProcess;
class Spawner;
}  // namespace platform
class Library;
struct PendingUpdate;
class TaskRunner;

struct AppContext {
  const platform::DataDirResolver* data_dir = nullptr;
  platform::Opener* opener = nullptr;
  platform::EventSink* events = nullptr;
  TaskRunner* tasks = nullptr;
  api::ServiceClient* http = nullptr;   // the one shared client of this context
  platform::Keychain* keychain = nullptr;        // where the app token lives
  platform::ProcessList* processes = nullptr;    // running processes with their executables
  platform::Spawner* spawner = nullptr;          // starts games
  const platform::Clock* clock = nullptr;        // monotonic time and timer waits
  platform::SelfProcess* self = nullptr;         // the running launcher: its executable, its restart
  platform::DiskImages* disk_images = nullptr;   // attaches installers, copies bundles out of them
  ServiceConfig service;
  Library* library = nullptr;
  PendingUpdate* pending_update = nullptr;
};

// What a command answers when the context lacks a layer it needs: `internal` "no {layer} in this
// context". A programming error in how the context was built, reported the same way everywhere.
AppError missing_layer(std::string_view layer);

}  // namespace pellaro
