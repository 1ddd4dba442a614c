#pragma once
// The application, built in one place from the platform layers of its host: the window, the
// developer tool, the benchmarks and the tests all build it here. The application owns what every
// host needs alike (the two shared records, the service client, the task pool, the command table)
// and hands the host one call handler; the host gives the layers and shows the answers.
//
//   platform::XdgDataDir data_dir;  ...
//   App app(PlatformLayers{.data_dir = &data_dir, ...}, service);
//   platform::HeadlessShell shell(app.call_handler());
//   app.start();
#include "api/service_client.h"
#include "api/service_config.h"
#include "app/commands.h"
#include "games/library.h"
#include "lib/context.h"
#include "lib/dispatcher.h"
#include "lib/ipc_call.h"
#include "lib/task_runner.h"
#include "version/pending_update.h"

namespace pellaro {

// The host's platform layers; which ones may be left out is said in context.h. All must outlive
// the application.
struct PlatformLayers {
  const platform::DataDirResolver* data_dir = nullptr;
  platform::Opener* opener = nullptr;
  platform::EventSink* events = nullptr;
  platform::Keychain* keychain = nullptr;
  platform::ProcessList* processes = nullptr;
  platform::Spawner* spawner = nullptr;
  const platform::Clock* clock = nullptr;
  platform::SelfProcess* self = nullptr;
  platform::DiskImages* disk_images = nullptr;
  platform::FolderMoves* folder_moves = nullptr;
};

// The service of this build: its fixed origin, and the roots it trusts besides the embedded ones
// (a development build trusts its sample service).
ServiceConfig build_service();

class App {
 public:
  // Builds the context over `layers`, with a service client for `service` and the launcher's
  // commands (`commands` replaces them: test builds add their own).
  App(const PlatformLayers& layers, const ServiceConfig& service, CommandTable commands = launcher_commands());
  // Lets every running task end (release any that never would first), then frees the rest.
  ~App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The call handler of the host's shell: the command of that name, through the dispatcher.
  bool handle_call(IpcCall call);
  // handle_call as a function for a shell; the application must outlive the shell's calls.
  CallHandler call_handler();

  // The setup hook: run once, on the main thread, when the host is ready to take calls.
  void start();

  AppContext& context() { return context_; }
  Library& library() { return library_; }
  PendingUpdate& pending_update() { return pending_update_; }
  TaskRunner& tasks() { return tasks_; }

 private:
  Library library_;
  PendingUpdate pending_update_;
  api::ServiceClient http_;
  CommandTable commands_;
  AppContext context_;
  // Last, so that it is destroyed first: running tasks end while everything they use remains.
  TaskRunner tasks_;
};

}  // namespace pellaro
