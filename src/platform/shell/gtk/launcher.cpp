#include "games/library.h"
#include "platform/shell/gtk/launcher.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/service_client.h"
#include "build_config.h"
#include "app/commands.h"
#include "app/startup.h"
#include "lib/task_runner.h"
#include "platform/clock.h"
#include "platform/disk_image_commands.h"
#include "platform/keychain_secret.h"
#include "platform/opener_linux.h"
#include "platform/paths_xdg.h"
#include "platform/processes_linux.h"
#include "platform/self_process_linux.h"
#include "platform/spawn_linux.h"
#include "version/pending_update.h"

#ifndef PELLARO_DEV_SERVER
#define PELLARO_DEV_SERVER 0
#endif

namespace pellaro::shell::gtk {

namespace {

struct Arguments {
  bool automation = false;
};

Arguments read_arguments(int argc, char** argv, const LauncherExtras& extras) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--automation") {
      arguments.automation = true;
    } else if (!extras.take_argument || !extras.take_argument(argument)) {
      // The launcher is started by the desktop, not typed: an unknown argument is ignored.
      std::cerr << "pellaro: ignoring unknown argument " << argument << "\n";
    }
  }
  return arguments;
}

}  // namespace

int run_launcher(int argc, char** argv, const LauncherExtras& extras) {
  // The two shared records, empty, for the life of the process.
  Library library;
  PendingUpdate pending_update;

  CommandTable commands = launcher_commands();
  if (extras.add_commands) extras.add_commands(commands);

  // The shell's context: built on a thread with a large stack, as the start-up requires.
  std::optional<ShellContext> shell_context;
  run_context_thread([&]() -> Result<void, std::string> {
    shell_context.emplace(build_shell_context(PELLARO_DEV_SERVER != 0));
    return {};
  });

  // A restart starts the launcher with the arguments it was given, GTK's own included.
  platform::ExecSelfProcess self(std::vector<std::string>(argv + 1, argv + argc));

  // GTK takes its own arguments (--display and the like) out before ours are read.
  if (!gtk_init_check(&argc, &argv))
    fatal_exit("error while running Pellaro: cannot open the display");
  const Arguments arguments = read_arguments(argc, argv, extras);

  platform::XdgDataDir data_dir;
  platform::SystemOpener opener;
  platform::SecretServiceKeychain keychain;  // the app token's store; there is no other
  platform::ProcFsProcessList processes;
  platform::SystemSpawner spawner;
  platform::SystemClock clock;
  platform::ToolDiskImages disk_images(platform::linux_disk_image_commands(platform::find_fusermount()));
  api::ServiceClient http(extras.service ? extras.service()
                                         : ServiceConfig{std::string(build::service_origin),
                                                         std::string(build::extra_roots_pem())});
  // Never destroyed: tasks may still run when the window closes, and the process ends then.
  auto* tasks = new TaskRunner();

  AppContext app;
  app.data_dir = &data_dir;
  app.opener = &opener;
  app.keychain = &keychain;
  app.processes = &processes;
  app.spawner = &spawner;
  app.clock = &clock;
  app.self = &self;
  app.disk_images = &disk_images;
  app.tasks = tasks;
  app.http = &http;
  app.service = http.config();
  app.library = &library;
  app.pending_update = &pending_update;

  ShellOptions options;
  options.automation = arguments.automation;
  options.serve_request = extras.serve_request;
  Shell shell(*shell_context, commands, app, std::move(options));
  app.events = &shell.events();

  auto ran = shell.run([&app] { setup_app(app); });
  if (!ran) fatal_exit("error while running Pellaro: " + ran.error());

  // The window is gone: end now rather than wait for downloads still running on workers.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace pellaro::shell::gtk
