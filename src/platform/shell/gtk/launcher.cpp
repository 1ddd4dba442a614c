#include "platform/shell/gtk/launcher.h"

#include <glib-unix.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/commands.h"
#include "app/startup.h"
#include "platform/clock.h"
#include "platform/disk_image_commands.h"
#include "platform/folder_moves_linux.h"
#include "platform/instance_lock.h"
#include "platform/keychain_secret.h"
#include "platform/opener_linux.h"
#include "platform/paths_xdg.h"
#include "platform/processes_linux.h"
#include "platform/self_process_linux.h"
#include "platform/shell/gtk/web_tuning.h"
#include "platform/spawn_linux.h"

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

// One launcher per data folder: a second start brings the first one's window forward and ends.
// Returns the folder's lock for this process to hold, or nothing when the folder cannot be
// locked (the launcher then runs without).
std::optional<platform::InstanceLock> claim_data_folder(const platform::DataDirResolver& data_dir) {
  auto folder = data_dir.app_data_dir();
  if (!folder) return std::nullopt;  // every command that needs the folder reports this itself
  auto claim = platform::claim_or_show(*folder, std::chrono::seconds(10));
  using Outcome = platform::FolderClaim::Outcome;
  switch (claim.outcome) {
    case Outcome::taken:
      return std::move(claim.lock);
    case Outcome::shown_elsewhere:
      std::cerr << "pellaro: already running for " << folder->native() << "; brought its window forward\n";
      std::exit(0);
    case Outcome::held_elsewhere:
      std::cerr << "pellaro: another Pellaro process is using " << folder->native() << "\n";
      std::exit(1);
    case Outcome::unavailable:
      std::cerr << "pellaro: " << claim.detail << "\n";
      break;
  }
  return std::nullopt;
}

// Later starts on the same folder ask the running launcher, on its main loop, to show its window.
void take_show_requests(const platform::DataDirResolver& data_dir, Shell& shell) {
  auto folder = data_dir.app_data_dir();
  if (!folder) return;
  auto requests = platform::ShowRequests::listen(*folder);
  if (!requests) {
    std::cerr << "pellaro: " << requests.error() << "\n";
    return;
  }
  struct Listener {
    platform::ShowRequests requests;
    Shell& shell;
  };
  // Lives as long as the process: the main loop watches it until the end.
  auto* listener = new Listener{std::move(requests).value(), shell};
  g_unix_fd_add(listener->requests.fd(), G_IO_IN,
                [](gint, GIOCondition, gpointer data) -> gboolean {
                  auto* self = static_cast<Listener*>(data);
                  self->requests.answer_one([self] { self->shell.present_main_window(); });
                  return G_SOURCE_CONTINUE;
                },
                listener);
}

}  // namespace

int run_launcher(int argc, char** argv, const LauncherExtras& extras) {
  tune_web_helper_processes();
  CommandTable commands = launcher_commands();
  if (extras.add_commands) extras.add_commands(commands);

  platform::XdgDataDir data_dir;
  const auto folder_lock = claim_data_folder(data_dir);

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

  ShellOptions options;
  options.automation = arguments.automation;
  options.serve_request = extras.serve_request;
  Shell shell(*shell_context, std::move(options));

  platform::SystemOpener opener;
  platform::SecretServiceKeychain keychain;  // the app token's store; there is no other
  platform::ProcFsProcessList processes;
  platform::SystemSpawner spawner;
  platform::SystemClock clock;
  platform::ToolDiskImages disk_images(platform::linux_disk_image_commands(platform::find_fusermount()));
  platform::LinuxFolderMoves folder_moves;
  const ServiceConfig service = extras.service ? extras.service() : build_service();
  // Never destroyed: tasks may still run when the window closes, and the process ends then.
  auto* app = new App(PlatformLayers{.data_dir = &data_dir,
                                     .opener = &opener,
                                     .events = &shell.events(),
                                     .keychain = &keychain,
                                     .processes = &processes,
                                     .spawner = &spawner,
                                     .clock = &clock,
                                     .self = &self,
                                     .disk_images = &disk_images,
                                     .folder_moves = &folder_moves},
                      service, std::move(commands));
  if (folder_lock) take_show_requests(data_dir, shell);

  auto ran = shell.run(app->call_handler(), [app] { app->start(); });
  if (!ran) fatal_exit("error while running Pellaro: " + ran.error());

  // The window is gone: end now rather than wait for downloads still running on workers.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace pellaro::shell::gtk
