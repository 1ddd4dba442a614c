// Install speed: our full install of a game archive (download over HTTPS, SHA-256 while it
// arrives, unpacking, the flush before the records) against the tools a user would chain for the
// same job: `curl -o`, `sha256sum` and `unzip -q -o` into an empty folder, all on the same archive
// from the same loopback HTTPS server in one run; a second reference adds `sync` after unzip.
//
// The archive is about 1 GiB of 1024 deflated files that compress to roughly 0.65 of their size
// (a fixed-seed mix of text, skewed binary and incompressible bytes; bench_archive.cpp). It is
// generated once and kept next to this program (install_bench_data/), so reruns skip that step.
//
// The server runs in this process; everything measured runs as a child process, whose CPU time
// (user + system) comes from wait4. Our side is this program again in its "install" mode, which
// runs download_and_install on a test context with an in-memory keychain.
//
// With --probe it then measures the download side alone, the same client path with less or
// more work per received block, to show what receiving, writing and hashing each cost:
// receive only; receive + write; receive + write + SHA-256 in the receiving thread (what the
// install does); receive + write with SHA-256 on a second thread.
//
// Rounds alternate which side runs first, ours in the odd ones (see run_round): an even number of
// rounds gives both orders the same weight in the medians.
//
//   install_bench [rounds, default 1] [--probe | --probe-only]
//
// `install_bench extract <archive> <folder>` runs our extraction alone, so that a profiler (perf
// record, strace -c) can compare it with `unzip` on the same archive.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/service_client.h"
#include "app/app.h"
#include "build_config.h"
#include "games/archive.h"
#include "games/download.h"
#include "lib/job.h"
#include "games/library.h"
#include "core/fs.h"
#include "core/sha256.h"
#include "lib/context.h"
#include "lib/task_runner.h"
#include "platform/events.h"
#include "platform/keychain_memory.h"
#include "platform/paths.h"
#include "support/test_ca.h"
#include "support/test_service.h"
#include "bench_archive.h"

namespace {

namespace stdfs = std::filesystem;
using namespace pellaro;
using Clock = std::chrono::steady_clock;

using namespace pellaro::bench;

double seconds_of(const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; }

// Our install's wall and CPU time, each at most this share of the tools' sequence.
constexpr double ratio_goal = 0.3;

// ---------------------------------------------------------------------------------------------
// The "install" mode: our whole install in this process, as the launcher runs it.

// Notes the time and CPU of the phase changes that the install announces, and of the end of the
// flush that makes the unpacked game durable before its records are written.
class PhaseClock final : public platform::EventSink, public fs::DurabilityWatcher {
 public:
  struct Mark {
    std::string phase;
    double wall;
    double cpu;
  };

  void emit(std::string_view, std::string payload) override {
    auto at = payload.find("\"phase\":\"");
    if (at == std::string::npos) return;
    at += 9;
    std::string phase = payload.substr(at, payload.find('"', at) - at);
    std::lock_guard lock(mutex_);
    if (!marks_.empty() && marks_.back().phase == phase && phase != "installing") return;
    mark(std::move(phase));
  }

  void saw(Step step, const stdfs::path&) override {
    std::lock_guard lock(mutex_);
    if (step == Step::file_system_flushed) mark("flushed");
  }

  std::vector<Mark> marks() const {
    std::lock_guard lock(mutex_);
    return marks_;
  }

  Clock::time_point start() const { return start_; }

  // Called with the mutex held.
  void mark(std::string phase) {
    marks_.push_back({std::move(phase), std::chrono::duration<double>(Clock::now() - start_).count(), cpu_now()});
  }

  static double cpu_now() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  }

 private:
  Clock::time_point start_ = Clock::now();
  mutable std::mutex mutex_;
  std::vector<Mark> marks_;
};

// install <origin> <ca pem file> <data dir> <sha256> <size> <report file>
int install_mode(char** argv) {
  const std::string origin = argv[2];
  const std::string pem = read_whole(argv[3]);
  const stdfs::path data = argv[4];
  const Build build{"1.0", std::string(archive_path_on_server), std::stoull(argv[6]), std::string(argv[5]),
                    std::string(executable)};

  PhaseClock phases;
  fs::watch_durability(&phases);
  platform::FixedDataDir data_dir(data);
  platform::MemoryKeychain keychain;
  keychain.put(std::string(build::identifier), "app_token", "bench-token");
  App app(PlatformLayers{.data_dir = &data_dir, .events = &phases, .keychain = &keychain}, ServiceConfig{origin, pem});

  GameJob job;
  auto installed = download_and_install(app.context(), "bench", build, job, app.library().throttle);
  if (!installed) {
    std::fprintf(stderr, "install failed: %s %s\n", std::string(error_code_text(installed.error().code)).c_str(), installed.error().message.c_str());
    return 1;
  }
  // Report: one line per phase change, then the end.
  std::ostringstream report;
  for (const auto& mark : phases.marks()) report << mark.phase << ' ' << mark.wall << ' ' << mark.cpu << '\n';
  report << "returned " << std::chrono::duration<double>(Clock::now() - phases.start()).count() << ' '
         << PhaseClock::cpu_now() << '\n';
  report << "unpacked " << installed->size_on_disk << '\n';
  write_whole(argv[7], report.str());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The "probe" mode: the archive's download alone, through the same client, with a chosen amount
// of work per block. Nothing here is the product's code path beyond the client.

// probe <origin> <ca pem file> <mode> <output file> <sha256>
int probe_mode(char** argv) {
  const std::string origin = argv[2];
  const std::string mode = argv[4];
  const std::string expected = argv[6];
  api::ServiceClient client(ServiceConfig{origin, read_whole(argv[3])});
  const bool writes = mode != "receive";
  int fd = writes ? ::open(argv[5], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  if (writes && fd < 0) die("cannot create the probe's file");
  Sha256 inline_state;
  std::optional<BackgroundSha256> hasher;  // the full download's own second-thread hashing
  if (mode == "hash-thread") hasher.emplace();

  api::StreamHandlers handlers;
  handlers.on_block = [&](std::string_view block) {
    if (writes) {
      for (std::string_view rest = block; !rest.empty();) {
        ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written <= 0) die("probe write failed");
        rest.remove_prefix(static_cast<std::size_t>(written));
      }
    }
    if (mode == "hash-inline") inline_state.update(block);
    if (hasher) hasher->update(block);
    return api::Flow::proceed;
  };
  auto end = client.get(origin + std::string(archive_path_on_server)).bearer("bench-token").stream(handlers);
  if (!end) die("probe transfer failed");
  if (fd >= 0) ::close(fd);
  std::string digest = mode == "hash-inline" ? inline_state.hex_digest() : hasher ? hasher->state().hex_digest() : expected;
  if (digest != expected) die("probe digest differs");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The run: the tools' sequence, then ours, on the same archive.

struct Row {
  std::string name;
  Cost cost;
};

void print_rows(const std::vector<Row>& rows) {
  std::printf("  %-34s %9s %9s\n", "step", "wall s", "CPU s");
  for (const auto& row : rows) std::printf("  %-34s %9.2f %9.2f\n", row.name.c_str(), row.cost.wall, row.cost.cpu);
}

constexpr std::string_view sequence_total = "sequence total";
// The tools leave the unpacked files in the page cache; ours makes them durable before its
// records name them. This reference waits for the disk as well.
constexpr std::string_view synced_total = "sequence + sync total";
constexpr std::string_view ours_total = "ours (download_and_install)";

Cost cost_of(const std::vector<Row>& rows, std::string_view name) {
  return std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return row.name == name; })->cost;
}

void print_ratios(const std::vector<Row>& rows) {
  const Cost total = cost_of(rows, sequence_total), synced = cost_of(rows, synced_total), ours = cost_of(rows, ours_total);
  std::printf("  ratios ours/sequence: wall %.3f, CPU %.3f (goal <= %.2f each); wall against the sequence + sync %.3f\n",
              ours.wall / total.wall, ours.cpu / total.cpu, ratio_goal, ours.wall / synced.wall);
}

// The lines bench/run gathers into its table.
void print_goal_rows(const std::vector<Row>& rows) {
  const Cost total = cost_of(rows, sequence_total), synced = cost_of(rows, synced_total), ours = cost_of(rows, ours_total);
  const struct {
    const char* what;
    double ours, theirs;
  } measures[] = {{"wall", ours.wall, total.wall}, {"CPU", ours.cpu, total.cpu}};
  for (const auto& measure : measures) {
    const double ratio = measure.ours / measure.theirs;
    std::printf("goal\tinstall %s time against curl + sha256sum + unzip\t%.2fx (%.1f s against %.1f s)\t<= %.2fx\t%s\n",
                measure.what, ratio, measure.ours, measure.theirs, ratio_goal, ratio <= ratio_goal ? "met" : "NOT met");
  }
  std::printf("goal\tinstall wall time against curl + sha256sum + unzip + sync\t%.2fx (%.1f s against %.1f s)\t-\tfor reference\n",
              ours.wall / synced.wall, ours.wall, synced.wall);
}

// Our phases from the child's marks, in the order the install announces them.
std::vector<Row> our_phases(const std::string& report, std::uint64_t& unpacked_bytes) {
  std::istringstream marks(report);
  std::vector<std::pair<std::string, Cost>> at;
  std::string phase;
  while (marks >> phase) {
    if (phase == "unpacked") {
      marks >> unpacked_bytes;
      continue;
    }
    Cost cost;
    marks >> cost.wall >> cost.cpu;
    at.emplace_back(phase, cost);
  }
  // downloading, verifying, installing (before unpacking), installing (before moving in),
  // flushed, returned
  const char* names[] = {"  ours: download + SHA-256", "  ours: digest check", "  ours: extract + list",
                         "  ours: move in + flush", "  ours: records"};
  std::vector<Row> rows;
  if (at.size() != std::size(names) + 1) return rows;
  rows.push_back({"  ours: start-up", at[0].second});
  for (std::size_t i = 0; i + 1 < at.size(); ++i)
    rows.push_back({names[i], {at[i + 1].second.wall - at[i].second.wall, at[i + 1].second.cpu - at[i].second.cpu}});
  return rows;
}

// `ours_first`: whichever side runs later in a round ran slower on a virtual machine whose
// freshly used memory the host still has to supply (seen here: our unpacking took 3.6 s when run
// first and 7.9 s when run after the tools, and the tools slowed likewise when run after us). So
// each side starts with the other side's files deleted, leaving it the memory they held, and the
// rounds alternate which side goes first.
std::vector<Row> run_round(const testing::TestService& service, const stdfs::path& work, const stdfs::path& ca_file,
                           const std::string& digest, std::uint64_t size, bool ours_first) {
  const stdfs::path downloaded = work / "curl.zip";
  const stdfs::path unpacked = work / "unzip";
  const stdfs::path data = work / "data";
  const stdfs::path report = work / "report.txt";
  const stdfs::path hash_out = work / "sha256.txt";
  const auto clear_outputs = [&] {
    stdfs::remove_all(unpacked);
    stdfs::remove_all(data);
    stdfs::remove(downloaded);
    stdfs::create_directories(unpacked);
    stdfs::create_directories(data);
  };
  const std::string url = service.url(archive_path_on_server);

  const auto run_ours = [&] {
    clear_outputs();
    return run_child({"/proc/self/exe", "install", service.origin(), ca_file, data, digest, std::to_string(size), report});
  };
  std::optional<Cost> ours;
  if (ours_first) ours = run_ours();
  clear_outputs();
  std::vector<Row> rows;
  rows.push_back({"curl -o", run_child({"curl", "-sS", "--fail", "--cacert", ca_file, "-o", downloaded, url})});
  rows.push_back({"sha256sum", run_child({"sha256sum", downloaded}, hash_out)});
  if (read_whole(hash_out).substr(0, 64) != digest) die("sha256sum disagrees with the archive's digest");
  rows.push_back({"unzip -q -o", run_child({"unzip", "-q", "-o", downloaded, "-d", unpacked})});
  Cost total;
  for (const auto& row : rows) total.wall += row.cost.wall, total.cpu += row.cost.cpu;
  rows.push_back({std::string(sequence_total), total});
  const Cost sync = run_child({"sync"});
  rows.push_back({"sync", sync});
  rows.push_back({std::string(synced_total), {total.wall + sync.wall, total.cpu + sync.cpu}});

  if (!ours_first) ours = run_ours();
  rows.push_back({std::string(ours_total), *ours});
  std::uint64_t unpacked_bytes = 0;
  for (auto& row : our_phases(read_whole(report), unpacked_bytes)) rows.push_back(std::move(row));
  print_rows(rows);
  print_ratios(rows);
  std::printf("  unpacked %.1f MiB\n", double(unpacked_bytes) / (1 << 20));
  std::fflush(stdout);
  return rows;
}

// The median of each row over the rounds (rows keep their order from round to round).
std::vector<Row> medians(const std::vector<std::vector<Row>>& rounds) {
  std::vector<Row> rows = rounds.front();
  for (const auto& round : rounds) rows.resize(std::min(rows.size(), round.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<double> walls, cpus;
    for (const auto& round : rounds) walls.push_back(round[i].cost.wall), cpus.push_back(round[i].cost.cpu);
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    rows[i].cost = {walls[walls.size() / 2], cpus[cpus.size() / 2]};
  }
  return rows;
}

void run_probes(const testing::TestService& service, const stdfs::path& work, const stdfs::path& ca_file,
                const std::string& digest) {
  const stdfs::path target = work / "probe.zip";
  std::vector<Row> rows;
  for (const char* mode : {"receive", "write", "hash-inline", "hash-thread"}) {
    stdfs::remove(target);
    rows.push_back({std::string("download: ") + mode,
                    run_child({"/proc/self/exe", "probe", service.origin(), ca_file, mode, target, digest})});
  }
  stdfs::remove(target);
  std::printf("Download side alone (same client, no install):\n");
  print_rows(rows);
  std::fflush(stdout);
}

int bench_mode(int rounds, bool probe, bool install) {
  const stdfs::path home = stdfs::canonical("/proc/self/exe").parent_path() / "install_bench_data";
  BenchArchive archive = load_bench_archive(home);
  std::string content = std::move(archive.content);
  const std::string digest = archive.digest;
  const std::uint64_t size = content.size();
  std::printf("Archive: %s, %.1f MiB\n", archive.path.c_str(), double(size) / (1 << 20));

  const stdfs::path work = home / "work";
  stdfs::create_directories(work);
  const stdfs::path ca_file = work / "ca.pem";
  write_whole(ca_file, testing::TestCa::shared().pem());

  testing::TestService service;
  service.serve(std::string(archive_path_on_server), std::move(content));
  std::vector<std::vector<Row>> results;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("Round %d of %d (%s first)\n", round, rounds, round % 2 == 1 ? "ours" : "the tools");
    if (install) results.push_back(run_round(service, work, ca_file, digest, size, round % 2 == 1));
    if (probe) run_probes(service, work, ca_file, digest);
  }
  if (results.size() > 1) {
    std::printf("Median of %d rounds (each row on its own)\n", rounds);
    const auto rows = medians(results);
    print_rows(rows);
    print_ratios(rows);
  }
  if (!results.empty()) print_goal_rows(medians(results));
  stdfs::remove_all(work);
  return 0;
}

// extract <archive> <folder>
int extract_mode(char** argv) {
  auto unpacked = extract_archive(argv[2], argv[3]);
  if (!unpacked) die(unpacked.error().message);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::string_view(argv[1]) == "extract") return extract_mode(argv);
    if (argc == 8 && std::string_view(argv[1]) == "install") return install_mode(argv);
    if (argc == 7 && std::string_view(argv[1]) == "probe") return probe_mode(argv);
    int rounds = 1;
    bool probe = false, install = true;
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg == "--probe" || arg == "--probe-only") probe = true;
      if (arg == "--probe-only") install = false;
      if (!arg.starts_with("--")) rounds = std::max(1, std::atoi(argv[i]));
    }
    return bench_mode(rounds, probe, install);
  } catch (const std::exception& error) {
    die(error.what());
  }
}
