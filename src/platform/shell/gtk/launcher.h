#pragma once
// The launcher's start-up on this platform: the shared records, the shell's context built on a
// thread of its own, the window, the setup hook, and the main loop until the window closes.
#include <functional>
#include <string>

#include "api/service_config.h"
#include "lib/dispatcher.h"
#include "platform/shell/gtk/gtk_shell.h"

namespace pellaro::shell::gtk {

// What a build of the launcher may add. The shipped launcher adds nothing; test builds add
// commands and hold the page (they are separate executables sharing this start-up).
struct LauncherExtras {
  std::function<void(CommandTable&)> add_commands;
  std::function<void(WebKitURISchemeRequest*)> serve_request;  // empty: the embedded interface
  // Arguments this build understands besides --automation; returns false for unknown ones.
  std::function<bool(const std::string&)> take_argument;
  // The service this build talks to, asked for after the arguments are read; empty: the build's
  // own origin and roots.
  std::function<ServiceConfig()> service;
};

// Runs the launcher; returns the process's exit status once the window has closed. The fatal
// start-up paths end the process with status 101 instead. Call prepare_process() first.
int run_launcher(int argc, char** argv, const LauncherExtras& extras = {});

}  // namespace pellaro::shell::gtk
