#pragma once
// Everything a command reaches: the platform layers, the service client and the two shared
// records. The context owns none of them and only points to them, so it names them without their
// headers: a command includes what it uses. The application builder (app/app.h) fills it once;
// unit tests of a single module may fill the few members they need themselves.
#include <string>
#include <string_view>

#include "core/error.h"

namespace pellaro {

namespace api { class ServiceClient; }
namespace platform {
class Clock;
class DataDirResolver;
class DiskImages;
class EventSink;
class FolderMoves;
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
  // ---- Set by the application builder from its own parts: never null in a built application.
  TaskRunner* tasks = nullptr;          // runs the async commands
  api::ServiceClient* http = nullptr;   // the one shared client; it holds the service's origin
  Library* library = nullptr;
  PendingUpdate* pending_update = nullptr;

  // ---- Platform layers, as the host gives them. The data folder is required by every command
  // that reads or writes files (they use it unchecked). The others may be missing: a command that
  // needs one fails with missing_layer (or its own documented answer), and without `events`
  // progress goes nowhere.
  const platform::DataDirResolver* data_dir = nullptr;
  platform::Opener* opener = nullptr;
  platform::EventSink* events = nullptr;
  platform::Keychain* keychain = nullptr;        // where the app token lives
  platform::ProcessList* processes = nullptr;    // running processes with their executables
  platform::Spawner* spawner = nullptr;          // starts games
  const platform::Clock* clock = nullptr;        // monotonic time and timer waits
  platform::SelfProcess* self = nullptr;         // the running launcher: its executable, its restart
  platform::DiskImages* disk_images = nullptr;   // attaches installers, copies bundles out of them
  platform::FolderMoves* folder_moves = nullptr; // swaps the new bundle in, makes it last

  // The service's origin (scheme, host, port), as the client holds it. Needs `http`.
  const std::string& service_origin() const;
};

// What a command answers when the context lacks a layer it needs: `internal` "no {layer} in this
// context". A programming error in how the context was built, reported the same way everywhere.
AppError missing_layer(std::string_view layer);

}  // namespace pellaro
