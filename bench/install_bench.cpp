// Install speed: our full install of a game archive (download over HTTPS, SHA-256 while it
// arrives, unpacking) against the tools a user would chain for the same job: `curl -o`,
// `sha256sum` and `unzip -q -o` into an empty folder, all on the same archive from the same
// loopback HTTPS server in one run.
//
// The archive is about 1 GiB of 1024 deflated files that compress to roughly 0.65 of their size
// (a fixed-seed mix of text, skewed binary and incompressible bytes). It is generated once and
// kept next to this program (install_bench_data/), so reruns skip that step.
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
//   install_bench [rounds, default 1] [--probe | --probe-only]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/service_client.h"
#include "app/app.h"
#include "build_config.h"
#include "games/download.h"
#include "lib/job.h"
#include "games/library.h"
#include "core/sha256.h"
#include "lib/context.h"
#include "lib/task_runner.h"
#include "platform/events.h"
#include "platform/keychain_memory.h"
#include "platform/paths.h"
#include "support/test_ca.h"
#include "support/test_service.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace pellaro;
using Clock = std::chrono::steady_clock;

constexpr std::size_t file_count = 1024;
constexpr std::uint64_t archive_target = 1ull << 30;
constexpr double expected_ratio = 0.65;  // compressed / uncompressed, what the mix aims at
constexpr std::string_view executable = "Game.app/Contents/MacOS/Game";
constexpr std::string_view archive_path_on_server = "/files/bench.zip";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "install_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------------------------
// Content: deterministic, fast to make, and compressing like game data.

// splitmix64: 8 pseudo-random bytes per step, fast enough for gigabytes.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Tables shared by every file's generator: a vocabulary with a Zipf-like choice of words, and a
// byte table whose uniform index gives a skewed byte (about 6.5 bits of entropy), like packed
// meshes or audio that deflate shrinks only by Huffman coding.
struct ContentTables {
  std::vector<std::string> words;
  std::vector<std::uint16_t> word_choice;  // 65536 slots -> word index
  std::array<std::uint8_t, 65536> skewed_byte{};

  ContentTables() {
    Random random{20240611};
    static constexpr std::string_view syllables[] = {
        "ka", "lo", "mi", "ren", "sha", "tor", "vel", "an", "is", "ur", "dax", "pe", "qui", "zo",
        "bra", "fen", "gil", "hor", "jin", "nu", "o", "sta", "wex", "yl"};
    for (int i = 0; i < 4096; ++i) {
      std::string word;
      std::size_t parts = 1 + random.below(4);
      for (std::size_t p = 0; p < parts; ++p) word += syllables[random.below(std::size(syllables))];
      words.push_back(word);
    }
    // Zipf: weight 1/(rank+1).
    std::vector<double> cumulative;
    double sum = 0;
    for (std::size_t rank = 0; rank < words.size(); ++rank) cumulative.push_back(sum += 1.0 / double(rank + 1));
    word_choice.resize(65536);
    for (std::size_t slot = 0; slot < word_choice.size(); ++slot) {
      double at = (double(slot) + 0.5) / double(word_choice.size()) * sum;
      word_choice[slot] = static_cast<std::uint16_t>(
          std::lower_bound(cumulative.begin(), cumulative.end(), at) - cumulative.begin());
    }
    // Geometric byte values around a random permutation of 0..255.
    std::array<std::uint8_t, 256> order{};
    for (int i = 0; i < 256; ++i) order[i] = static_cast<std::uint8_t>(i);
    for (int i = 255; i > 0; --i) std::swap(order[i], order[random.below(i + 1)]);
    const double decay = 0.975;
    std::vector<double> weights(256);
    double total = 0;
    for (int i = 0; i < 256; ++i) total += weights[i] = std::pow(decay, i);
    std::size_t slot = 0;
    double running = 0;
    for (int i = 0; i < 256 && slot < skewed_byte.size(); ++i) {
      running += weights[i] / total;
      auto end = std::min<std::size_t>(skewed_byte.size(), static_cast<std::size_t>(running * 65536.0 + 0.5));
      while (slot < end) skewed_byte[slot++] = order[i];
    }
    while (slot < skewed_byte.size()) skewed_byte[slot++] = order[255];
  }
};

void append_text(std::string& out, std::size_t length, Random& random, const ContentTables& tables) {
  const std::size_t end = out.size() + length;
  std::size_t on_line = 0;
  while (out.size() < end) {
    std::uint64_t bits = random.next();
    if ((bits & 0x1F) == 0) {
      out += std::to_string((bits >> 8) % 100000);
    } else {
      out += tables.words[tables.word_choice[(bits >> 16) & 0xFFFF]];
    }
    out += (++on_line % 12 == 0) ? '\n' : ' ';
  }
  out.resize(end);
}

void append_skewed(std::string& out, std::size_t length, Random& random, const ContentTables& tables) {
  const std::size_t start = out.size();
  out.resize(start + length);
  for (std::size_t i = start; i < out.size();) {
    std::uint64_t bits = random.next();
    for (int k = 0; k < 4 && i < out.size(); ++k, ++i, bits >>= 16)
      out[i] = static_cast<char>(tables.skewed_byte[bits & 0xFFFF]);
  }
}

void append_noise(std::string& out, std::size_t length, Random& random) {
  const std::size_t start = out.size();
  out.resize(start + length);
  for (std::size_t i = start; i < out.size();) {
    std::uint64_t bits = random.next();
    std::size_t piece = std::min<std::size_t>(8, out.size() - i);
    std::memcpy(out.data() + i, &bits, piece);
    i += piece;
  }
}

// One file's bytes: chunks of 4-64 KiB, 40% text, 35% skewed binary, 25% noise by count.
std::string file_content(std::size_t index, std::size_t size, const ContentTables& tables) {
  Random random{0xC0FFEE0000ull + index};
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    std::size_t chunk = std::min<std::size_t>(size - out.size(), 4096 + random.below(61440));
    std::size_t kind = random.below(100);
    if (kind < 40) append_text(out, chunk, random, tables);
    else if (kind < 75) append_skewed(out, chunk, random, tables);
    else append_noise(out, chunk, random);
  }
  return out;
}

std::string deflate_raw(const std::string& data) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) die("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// ---------------------------------------------------------------------------------------------
// A plain ZIP writer (no ZIP64: the archive stays below 4 GiB).

struct ZipEntry {
  std::string name;
  std::uint16_t method;
  std::uint32_t crc;
  std::uint32_t compressed;
  std::uint32_t size;
  std::uint32_t attributes;
  std::uint32_t offset;
};

void put16(std::string& out, std::uint32_t v) { out += char(v & 0xFF), out += char((v >> 8) & 0xFF); }
void put32(std::string& out, std::uint32_t v) { put16(out, v & 0xFFFF), put16(out, v >> 16); }

class ZipFile {
 public:
  explicit ZipFile(const stdfs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) die("cannot write " + path.string());
  }

  void add(std::string name, std::uint16_t method, std::uint32_t mode, std::uint32_t dos_bits,
           std::uint32_t crc, std::uint64_t size, const std::string& data) {
    if (offset_ + data.size() > UINT32_MAX) die("archive too large for a plain ZIP");
    ZipEntry entry{std::move(name), method, crc, static_cast<std::uint32_t>(data.size()),
                   static_cast<std::uint32_t>(size), (mode << 16) | dos_bits, static_cast<std::uint32_t>(offset_)};
    std::string header;
    put32(header, 0x04034b50);
    put16(header, 20), put16(header, 0), put16(header, entry.method);
    put16(header, 0), put16(header, 0x5821);  // a fixed date: 2024-01-01
    put32(header, entry.crc), put32(header, entry.compressed), put32(header, entry.size);
    put16(header, static_cast<std::uint32_t>(entry.name.size())), put16(header, 0);
    header += entry.name;
    write(header);
    write(data);
    entries_.push_back(std::move(entry));
  }

  void finish() {
    std::string directory;
    for (const auto& entry : entries_) {
      put32(directory, 0x02014b50);
      put16(directory, (3 << 8) | 20), put16(directory, 20), put16(directory, 0), put16(directory, entry.method);
      put16(directory, 0), put16(directory, 0x5821);
      put32(directory, entry.crc), put32(directory, entry.compressed), put32(directory, entry.size);
      put16(directory, static_cast<std::uint32_t>(entry.name.size())), put16(directory, 0), put16(directory, 0);
      put16(directory, 0), put16(directory, 0), put32(directory, entry.attributes), put32(directory, entry.offset);
      directory += entry.name;
    }
    const auto directory_offset = static_cast<std::uint32_t>(offset_);
    write(directory);
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0), put16(end, 0);
    put16(end, static_cast<std::uint32_t>(entries_.size())), put16(end, static_cast<std::uint32_t>(entries_.size()));
    put32(end, static_cast<std::uint32_t>(directory.size())), put32(end, directory_offset), put16(end, 0);
    write(end);
    out_.close();
    if (!out_) die("writing the archive failed");
  }

 private:
  void write(const std::string& bytes) {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    offset_ += bytes.size();
  }
  std::ofstream out_;
  std::uint64_t offset_ = 0;
  std::vector<ZipEntry> entries_;
};

// File sizes: log-uniform between 1/16 and 4 times the mean, scaled so that the whole is what
// compresses to about archive_target.
std::vector<std::size_t> file_sizes() {
  Random random{77};
  std::vector<double> weights;
  double sum = 0;
  for (std::size_t i = 0; i < file_count; ++i) {
    double unit = double(random.next() >> 11) / double(1ull << 53);
    sum += weights.emplace_back(std::exp2(-4.0 + 6.0 * unit));
  }
  const double total = double(archive_target) / expected_ratio;
  std::vector<std::size_t> sizes;
  for (double weight : weights) sizes.push_back(static_cast<std::size_t>(weight / sum * total));
  return sizes;
}

std::string asset_name(std::size_t index) {
  char name[96];
  std::snprintf(name, sizeof name, "Game/Game.app/Contents/Resources/pack_%02zu/asset_%04zu.bin", index % 32, index);
  return name;
}

void generate_archive(const stdfs::path& path) {
  std::printf("Generating %s (once; later runs reuse it)...\n", path.c_str());
  std::fflush(stdout);
  const auto started = Clock::now();
  const ContentTables tables;
  const auto sizes = file_sizes();
  const stdfs::path partial = path.string() + ".part";
  ZipFile zip(partial);
  constexpr std::uint32_t folder_mode = 0040755, file_mode = 0100644, program_mode = 0100755;
  for (std::string folder : {"Game/", "Game/Game.app/", "Game/Game.app/Contents/", "Game/Game.app/Contents/MacOS/",
                             "Game/Game.app/Contents/Resources/"})
    zip.add(folder, 0, folder_mode, 0x10, 0, 0, "");
  for (std::size_t pack = 0; pack < 32; ++pack) {
    char name[64];
    std::snprintf(name, sizeof name, "Game/Game.app/Contents/Resources/pack_%02zu/", pack);
    zip.add(name, 0, folder_mode, 0x10, 0, 0, "");
  }
  const std::string program = "#!/bin/sh\necho game\n";
  auto crc_of = [](const std::string& data) {
    return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  };
  zip.add("Game/" + std::string(executable), 0, program_mode, 0, crc_of(program), program.size(), program);

  struct Packed {
    std::uint32_t crc;
    std::size_t size;
    std::string deflated;
  };
  const std::size_t assets = file_count - 1;
  const std::size_t batch = 4 * std::max(1u, std::thread::hardware_concurrency());
  std::uint64_t raw_total = 0, packed_total = 0;
  for (std::size_t first = 0; first < assets; first += batch) {
    std::vector<std::future<Packed>> packing;
    for (std::size_t i = first; i < std::min(assets, first + batch); ++i) {
      packing.push_back(std::async(std::launch::async, [&tables, i, size = sizes[i]] {
        std::string data = file_content(i, size, tables);
        return Packed{static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size())),
                      data.size(), deflate_raw(data)};
      }));
    }
    for (std::size_t k = 0; k < packing.size(); ++k) {
      Packed packed = packing[k].get();
      raw_total += packed.size;
      packed_total += packed.deflated.size();
      zip.add(asset_name(first + k), 8, file_mode, 0, packed.crc, packed.size, packed.deflated);
    }
  }
  zip.finish();
  stdfs::rename(partial, path);
  std::printf("  %zu files, %.1f MiB unpacked, %.1f MiB packed (ratio %.3f), %.1f s\n", file_count,
              double(raw_total) / (1 << 20), double(packed_total) / (1 << 20), double(packed_total) / double(raw_total),
              std::chrono::duration<double>(Clock::now() - started).count());
}

std::string read_whole(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::string bytes(stdfs::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) die("cannot read " + path.string());
  return bytes;
}

void write_whole(const stdfs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + path.string());
}

// ---------------------------------------------------------------------------------------------
// Child processes and their cost.

struct Cost {
  double wall = 0;
  double cpu = 0;  // user + system
};

double seconds_of(const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; }

// Runs `argv` to its end with stdout going to `stdout_path` (or inherited), and answers its wall
// and CPU time. Any failure of the child ends the bench: a failed step measures nothing.
Cost run_child(const std::vector<std::string>& argv, const std::optional<stdfs::path>& stdout_path = {}) {
  ::sync();  // earlier steps' dirty pages are not this step's work
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_path)
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto started = Clock::now();
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) die("cannot start " + argv[0] + ": " + std::strerror(spawned));
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die("wait4 failed");
  }
  Cost cost{std::chrono::duration<double>(Clock::now() - started).count(),
            seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed (status " + std::to_string(status) + ")");
  return cost;
}

// ---------------------------------------------------------------------------------------------
// The "install" mode: our whole install in this process, as the launcher runs it.

// Notes the time and CPU of the phase changes that the install announces.
class PhaseClock final : public platform::EventSink {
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
    marks_.push_back({phase, std::chrono::duration<double>(Clock::now() - start_).count(), cpu_now()});
  }

  std::vector<Mark> marks() const {
    std::lock_guard lock(mutex_);
    return marks_;
  }

  Clock::time_point start() const { return start_; }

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
  platform::FixedDataDir data_dir(data);
  platform::MemoryKeychain keychain;
  keychain.put(std::string(build::identifier), "app_token", "bench-token");
  App app(PlatformLayers{.data_dir = &data_dir, .events = &phases, .keychain = &keychain}, ServiceConfig{origin, pem});

  GameJob job;
  auto installed = download_and_install(app.context(), "bench", build, job, app.library().throttle);
  if (!installed) {
    std::fprintf(stderr, "install failed: %s %s\n", installed.error().code.c_str(), installed.error().message.c_str());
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
constexpr std::string_view ours_total = "ours (download_and_install)";

void print_ratios(const std::vector<Row>& rows) {
  auto find = [&](std::string_view name) {
    return std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return row.name == name; })->cost;
  };
  const Cost total = find(sequence_total), ours = find(ours_total);
  std::printf("  ratios ours/sequence: wall %.3f (goal <= 0.45), CPU %.3f (goal <= 0.50)\n", ours.wall / total.wall,
              ours.cpu / total.cpu);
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
  // downloading, verifying, installing (before unpacking), installing (before moving in), returned
  const char* names[] = {"  ours: download + SHA-256", "  ours: digest check", "  ours: extract + list",
                         "  ours: move in + records"};
  std::vector<Row> rows;
  if (at.size() != 5) return rows;
  rows.push_back({"  ours: start-up", at[0].second});
  for (std::size_t i = 0; i + 1 < at.size(); ++i)
    rows.push_back({names[i], {at[i + 1].second.wall - at[i].second.wall, at[i + 1].second.cpu - at[i].second.cpu}});
  return rows;
}

std::vector<Row> run_round(const testing::TestService& service, const stdfs::path& work, const stdfs::path& ca_file,
                           const std::string& digest, std::uint64_t size) {
  const stdfs::path downloaded = work / "curl.zip";
  const stdfs::path unpacked = work / "unzip";
  const stdfs::path data = work / "data";
  const stdfs::path report = work / "report.txt";
  const stdfs::path hash_out = work / "sha256.txt";
  stdfs::remove_all(unpacked);
  stdfs::remove_all(data);
  stdfs::remove(downloaded);
  stdfs::create_directories(unpacked);
  stdfs::create_directories(data);
  const std::string url = service.url(archive_path_on_server);

  std::vector<Row> rows;
  rows.push_back({"curl -o", run_child({"curl", "-sS", "--fail", "--cacert", ca_file, "-o", downloaded, url})});
  rows.push_back({"sha256sum", run_child({"sha256sum", downloaded}, hash_out)});
  if (read_whole(hash_out).substr(0, 64) != digest) die("sha256sum disagrees with the archive's digest");
  rows.push_back({"unzip -q -o", run_child({"unzip", "-q", "-o", downloaded, "-d", unpacked})});
  Cost total;
  for (const auto& row : rows) total.wall += row.cost.wall, total.cpu += row.cost.cpu;
  rows.push_back({std::string(sequence_total), total});

  const Cost ours = run_child({"/proc/self/exe", "install", service.origin(), ca_file, data, digest,
                               std::to_string(size), report});
  rows.push_back({std::string(ours_total), ours});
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
  stdfs::create_directories(home);
  const stdfs::path archive = home / "archive.zip";
  const stdfs::path digest_file = home / "archive.zip.sha256";
  if (!stdfs::exists(archive)) {
    stdfs::remove(digest_file);
    generate_archive(archive);
  }
  std::string content = read_whole(archive);
  std::string digest;
  if (stdfs::exists(digest_file)) {
    digest = read_whole(digest_file);
  } else {
    Sha256 state;
    state.update(content);
    digest = state.hex_digest();
    write_whole(digest_file, digest);
  }
  const std::uint64_t size = content.size();
  std::printf("Archive: %s, %.1f MiB\n", archive.c_str(), double(size) / (1 << 20));

  const stdfs::path work = home / "work";
  stdfs::create_directories(work);
  const stdfs::path ca_file = work / "ca.pem";
  write_whole(ca_file, testing::TestCa::shared().pem());

  testing::TestService service;
  service.serve(std::string(archive_path_on_server), std::move(content));
  std::vector<std::vector<Row>> results;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("Round %d of %d\n", round, rounds);
    if (install) results.push_back(run_round(service, work, ca_file, digest, size));
    if (probe) run_probes(service, work, ca_file, digest);
  }
  if (results.size() > 1) {
    std::printf("Median of %d rounds (each row on its own)\n", rounds);
    const auto rows = medians(results);
    print_rows(rows);
    print_ratios(rows);
  }
  stdfs::remove_all(work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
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
