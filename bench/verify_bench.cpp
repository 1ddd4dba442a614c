// Verify speed: game_verify of an installed game whose files all match (about 1.6 GB in 1024
// files, installed once from the install benchmark's archive and kept in verify_bench_data/)
// against `cat` of the same files to /dev/null, in one run, with a warm page cache: before the
// measured rounds both read every file once, and each round runs cat, then verify.
//
// game_verify runs through the command table and a headless shell, as the window calls it, in a
// child process (this program in its "verify" mode) whose wall and CPU time come from wait4 like
// cat's. Its service is an in-process test service that holds only the archive's last 4 MiB:
// enough for the directory reads, and any request for file data (a file that did not match)
// fails the run.
//
//   verify_bench [--rounds N]
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_archive.h"
#include "app/app.h"
#include "build_config.h"
#include "games/library.h"
#include "platform/events.h"
#include "platform/keychain_memory.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/shell/headless.h"
#include "support/test_service.h"

namespace {

namespace stdfs = std::filesystem;
using namespace pellaro;
using namespace pellaro::bench;

constexpr std::string_view slug = "bench";
constexpr std::uint64_t kept_tail = 4 << 20;
constexpr double throughput_goal = 0.8;  // verify's bytes per second, at least this share of cat's

class NoEvents final : public platform::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

// The launcher, built as the window builds it, over a private data folder, signed in, with the
// bench game in the catalogue and its service at `service`.
struct Launcher {
  Launcher(const stdfs::path& data, const testing::TestService& service, const Build& build)
      : data_dir(data),
        app(PlatformLayers{.data_dir = &data_dir, .events = &events, .keychain = &keychain, .processes = &processes},
            service.config()) {
    keychain.put(std::string(build::identifier), "app_token", "bench-token");
    Game game;
    game.slug = std::string(slug);
    game.name = "Bench";
    game.build = build;
    app.library().replace_catalogue(Catalogue{{std::string(slug), game}});
    app.start();
  }

  Answer call(const std::string& name) {
    auto answer = shell.call(name, R"({"slug":")" + std::string(slug) + R"("})", std::chrono::minutes(30));
    if (!answer) die(name + " did not answer");
    return *answer;
  }

  platform::FixedDataDir data_dir;
  platform::MemoryKeychain keychain;
  NoEvents events;
  platform::ListedProcesses processes;  // no game runs
  App app;
  platform::HeadlessShell shell{app.call_handler()};
};

Build bench_build(std::uint64_t size, const std::string& digest) {
  return Build{"1.0", std::string(archive_path_on_server), size, digest, std::string(executable)};
}

// ---------------------------------------------------------------------------------------------
// The "verify" mode: one game_verify, as the launcher runs it.

// Answers ranged GETs of the archive from its kept tail; anything before the tail is an error.
testing::Answer from_tail(const testing::Recorded& request, const std::string& tail, std::uint64_t size) {
  const std::string range = request.header("Range").value_or("");
  std::uint64_t first = 0, last = size - 1;
  if (range.starts_with("bytes=-")) {
    first = size - std::min<std::uint64_t>(size, std::stoull(range.substr(7)));
  } else if (range.starts_with("bytes=")) {
    const auto dash = range.find('-');
    first = std::stoull(range.substr(6, dash - 6));
    if (dash + 1 < range.size()) last = std::min<std::uint64_t>(last, std::stoull(range.substr(dash + 1)));
  } else {
    return testing::Answer::text(500, "only ranges of the archive's tail are served");
  }
  const std::uint64_t tail_start = size - tail.size();
  if (first < tail_start || first > last) return testing::Answer::text(500, "outside the archive's kept tail");
  return testing::Answer::bytes(206, tail.substr(first - tail_start, last - first + 1))
      .header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                   std::to_string(size));
}

// verify <data folder> <archive> <digest>
int verify_mode(char** argv) {
  const stdfs::path archive = argv[3];
  const std::uint64_t size = stdfs::file_size(archive);
  std::string tail(std::min(size, kept_tail), '\0');
  std::ifstream in(archive, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(size - tail.size()));
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (!in) die("cannot read the archive's tail");

  testing::TestService service;
  service.on_get(std::string(archive_path_on_server),
                 [&](const testing::Recorded& request) { return from_tail(request, tail, size); });
  Launcher commands(argv[2], service, bench_build(size, argv[4]));
  const Answer answer = commands.call("game_verify");
  if (!answer.ok) die("game_verify failed: " + answer.json);
  if (answer.json.find("\"repaired\":0") == std::string::npos) die("game_verify repaired files: " + answer.json);
  std::printf("%s\n", answer.json.c_str());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The run.

// The game installed from the archive by game_install, once; kept while the archive stays the
// same (its digest is noted beside the data folder).
void prepare(const stdfs::path& data, const stdfs::path& ready_file, const stdfs::path& archive_folder) {
  BenchArchive archive = load_bench_archive(archive_folder);
  if (stdfs::exists(ready_file) && read_whole(ready_file) == archive.digest) return;
  std::printf("Installing the game into %s (once; later runs reuse it)...\n", data.c_str());
  std::fflush(stdout);
  stdfs::remove(ready_file);
  stdfs::remove_all(data);
  stdfs::create_directories(data);
  const std::uint64_t size = archive.content.size();
  testing::TestService service;
  service.serve(std::string(archive_path_on_server), std::move(archive.content));
  Launcher commands(data, service, bench_build(size, archive.digest));
  const Answer answer = commands.call("game_install");
  if (!answer.ok) die("game_install failed: " + answer.json);
  write_whole(ready_file, archive.digest);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int bench_mode(int rounds) {
  const stdfs::path here = stdfs::canonical("/proc/self/exe").parent_path();
  const stdfs::path home = here / "verify_bench_data";
  const stdfs::path data = home / "data";
  const stdfs::path ready_file = home / "installed-from.sha256";
  const stdfs::path archive_folder = here / "install_bench_data";
  prepare(data, ready_file, archive_folder);
  const std::string digest = read_whole(ready_file);

  std::vector<std::string> cat{"cat"};
  std::uint64_t bytes = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(data / "games" / std::string(slug))) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    cat.push_back(entry.path());
    bytes += entry.file_size();
  }
  std::sort(cat.begin() + 1, cat.end());
  const std::vector<std::string> verify{"/proc/self/exe", "verify", data, archive_folder / "archive.zip", digest};
  std::printf("Game: %zu files, %.1f MB\n", cat.size() - 1, double(bytes) / 1e6);

  // Warm: every file read once by each before anything is measured.
  run_child(cat, "/dev/null");
  run_child(verify, "/dev/null");
  std::vector<double> cat_wall, cat_cpu, verify_wall, verify_cpu;
  std::printf("  %-6s %-12s %9s %9s %11s\n", "round", "what", "wall s", "CPU s", "MB/s");
  for (int round = 1; round <= rounds; ++round) {
    const Cost by_cat = run_child(cat, "/dev/null");
    const Cost by_verify = run_child(verify, "/dev/null");
    cat_wall.push_back(by_cat.wall), cat_cpu.push_back(by_cat.cpu);
    verify_wall.push_back(by_verify.wall), verify_cpu.push_back(by_verify.cpu);
    std::printf("  %-6d %-12s %9.3f %9.3f %11.0f\n", round, "cat", by_cat.wall, by_cat.cpu, double(bytes) / 1e6 / by_cat.wall);
    std::printf("  %-6d %-12s %9.3f %9.3f %11.0f\n", round, "game_verify", by_verify.wall, by_verify.cpu,
                double(bytes) / 1e6 / by_verify.wall);
    std::fflush(stdout);
  }
  const double cat_rate = double(bytes) / 1e6 / median(cat_wall);
  const double verify_rate = double(bytes) / 1e6 / median(verify_wall);
  const double share = verify_rate / cat_rate;
  std::printf("Medians: cat %.0f MB/s (CPU %.2f s), game_verify %.0f MB/s (CPU %.2f s): %.2fx cat's throughput\n",
              cat_rate, median(cat_cpu), verify_rate, median(verify_cpu), share);
  std::printf("goal\tverify throughput against cat (warm cache, %.1f GB)\t%.2fx (%.0f MB/s against %.0f MB/s; CPU %.2f s "
              "against %.2f s)\t>= %.1fx\t%s\n",
              double(bytes) / 1e9, share, verify_rate, cat_rate, median(verify_cpu), median(cat_cpu), throughput_goal,
              share >= throughput_goal ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::string_view(argv[1]) == "verify") return verify_mode(argv);
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    }
    return bench_mode(rounds);
  } catch (const std::exception& error) {
    die(error.what());
  }
}
