// pellaro-sample-service: a stand-in for the Pellaro web service on this machine, for trying the
// launcher by hand and for the smoke tests. Never shipped.
//
//   pellaro-sample-service [--port N] [--state DIR] [--required-version V] [--offer-update V]
//                          [--hold-update-until FILE] [--quest-build 1|2] [--init]
//
//   --port              where it listens on 127.0.0.1 (default 8443)
//   --state             the folder that keeps its certificate authority and its signed-in
//                       sessions (default ./sample-service-state); made on first use, reused
//                       afterwards, so a restarted service still knows a launcher's session
//   --required-version  the launcher version the version endpoint asks for (default: this
//                       build's own version, so a launcher of the same build passes the gate)
//   --offer-update      require launcher version V and offer an installer for it: a SquashFS
//                       image made at start (in the state folder) holding a Pellaro.app whose
//                       program is a stand-in that says it is version V
//   --hold-update-until FILE
//                       with --offer-update: the installer's first half goes out at once and
//                       the rest only once FILE exists, so that the launcher's update can be
//                       seen (and photographed) while it downloads
//   --quest-build       which build of Sample Quest to offer (default 1, version 2.1.0); 2 offers
//                       the next build, 2.2.0, in which a few files changed, one was added and
//                       one removed, to watch an installed game update file by file
//   --init              make the authority if the folder has none, print its certificate's
//                       path and exit; a build embeds that file as PELLARO_EXTRA_ROOT
//
// It offers two sample games (sample_games.h) whose archives it makes in memory at start, from
// the pellaro-sample-game program built beside it. Each answered request is logged on standard
// output with its status and the bytes of its body. Stops on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "authority.h"
#include "sample_games.h"
#include "server.h"

#ifndef PELLARO_SAMPLE_REQUIRED_VERSION
#error "PELLARO_SAMPLE_REQUIRED_VERSION must name the launcher's version"
#endif
#ifndef PELLARO_SAMPLE_GAME_PROGRAM
#error "PELLARO_SAMPLE_GAME_PROGRAM must name the built pellaro-sample-game"
#endif

namespace {

namespace fs = std::filesystem;
using namespace pellaro::sample;

constexpr int default_port = 8443;

struct Options {
  int port = default_port;
  fs::path state = "sample-service-state";
  std::string required_version = PELLARO_SAMPLE_REQUIRED_VERSION;
  std::optional<std::string> offered_update;
  std::optional<fs::path> hold_update_until;
  int quest_build = 1;
  bool init_only = false;
};

constexpr const char* usage =
    "usage: pellaro-sample-service [--port N] [--state DIR] [--required-version V] [--offer-update V]\n"
    "                              [--hold-update-until FILE] [--quest-build 1|2] [--init]\n";

std::optional<int> port_number(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int port = std::stoi(text);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--init") {
      options.init_only = true;
    } else if (argument == "--port" && has_value) {
      const auto port = port_number(argv[++i]);
      if (!port) return std::nullopt;
      options.port = *port;
    } else if (argument == "--state" && has_value) {
      options.state = argv[++i];
    } else if (argument == "--required-version" && has_value) {
      options.required_version = argv[++i];
    } else if (argument == "--offer-update" && has_value) {
      options.offered_update = argv[++i];
    } else if (argument == "--hold-update-until" && has_value) {
      options.hold_update_until = argv[++i];
    } else if (argument == "--quest-build" && has_value) {
      const std::string build = argv[++i];
      if (build != "1" && build != "2") return std::nullopt;
      options.quest_build = build == "1" ? 1 : 2;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Stops the server when SIGINT or SIGTERM arrives. The signals are blocked in every thread
// (the mask is inherited) and taken here with sigwait, so no handler runs inside the server.
void stop_on_signals(Server& server, const sigset_t& signals) {
  std::thread([&server, signals] {
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = read_options(argc, argv);
  if (!options) {
    std::cerr << usage;
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto authority = Authority::open_or_create(options->state);
  if (!authority) {
    std::cerr << "pellaro-sample-service: " << authority.error() << "\n";
    return 1;
  }
  const fs::path certificate_path = fs::absolute(options->state / authority_certificate_file);
  if (options->init_only) {
    std::cout << certificate_path.string() << "\n";
    return 0;
  }
  auto identity = authority->issue_server_identity();
  if (!identity) {
    std::cerr << "pellaro-sample-service: " << identity.error() << "\n";
    return 1;
  }

  auto games = make_sample_games(PELLARO_SAMPLE_GAME_PROGRAM, options->quest_build);
  if (!games) {
    std::cerr << "pellaro-sample-service: " << games.error() << "\n";
    return 1;
  }

  std::optional<LauncherUpdate> launcher_update;
  if (options->offered_update) {
    auto made = make_launcher_update(*options->offered_update, options->state / "launcher-update");
    if (!made) {
      std::cerr << "pellaro-sample-service: " << made.error() << "\n";
      return 1;
    }
    launcher_update = std::move(*made);
  }

  SampleService service({.required_version = options->required_version,
                         .sessions_file = options->state / "sessions.txt",
                         .games = *games,
                         .launcher_update = launcher_update,
                         .hold_update_until = options->hold_update_until});
  std::mutex output;
  auto log = [&output](const Request& request, const Reply& reply) {
    std::lock_guard lock(output);
    std::cout << request.method << " " << request.path << " -> " << reply.status << ", " << reply.payload().size()
              << " bytes" << std::endl;
  };
  auto server = Server::bind(service, *identity, options->port, log);
  if (!server) {
    std::cerr << "pellaro-sample-service: " << server.error() << "\n";
    return 1;
  }
  std::cout << "Pellaro sample service on " << (*server)->origin() << "\n"
            << "  link page:        " << (*server)->origin() << "/link\n"
            << "  authority:        " << certificate_path.string() << "\n"
            << "  required version: " << options->required_version << "\n";
  if (launcher_update)
    std::cout << "  launcher update:  " << launcher_update->version << ", " << launcher_update->installer->size()
              << " bytes at " << launcher_update->download_path << "\n";
  for (const SampleGame& game : *games)
    std::cout << "  game:             " << game.slug << " " << game.version << ", " << game.archive->size()
              << " bytes at " << game.download_path << "\n";
  std::cout << std::flush;
  stop_on_signals(**server, signals);
  (*server)->run();
  return 0;
}
