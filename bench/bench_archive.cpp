/*
 * Builds a reproducible benchmark ZIP and runs child processes for their cost. generate_archive
 * draws file sizes, builds each asset's bytes from fixed seeds and shared ContentTables on
 * std::async workers in batches, raw-deflates them, and hands them in index order to ZipFile,
 * whose finish writes the central directory. load_bench_archive generates the archive only when it
 * is missing, then reads it whole and keeps its SHA-256 hex in a side file so that later runs skip
 * hashing. run_child spawns a program with posix_spawnp, waits with wait4, and returns wall time
 * and the child's user plus system time.
 */
#include "bench_archive.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "core/sha256.h"

// posix_spawnp takes the environment explicitly; passing environ gives each child this process's
// environment.
extern char** environ;

namespace pellaro::bench {

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sizes are drawn for this many files; the archive holds file_count - 1 deflated assets plus one
// stored program, besides its folder entries.
constexpr std::size_t file_count = 1024;
// file_sizes divides this by expected_ratio for the raw total: 2^30 / 0.65 is about 1.65e9 bytes.
constexpr std::uint64_t archive_target = 1ull << 30;
constexpr double expected_ratio = 0.65;  // compressed / uncompressed, what the mix aims at

// Example: {tv_sec 2, tv_usec 500000} gives 2.5.
double seconds_of(const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; }

// ---------------------------------------------------------------------------------------------
// Content: deterministic, fast to make, and compressing like game data.

// splitmix64: 8 pseudo-random bytes per step, fast enough for gigabytes.
struct Random {
  // The seed only picks the starting point, so the same seed always yields the same sequence, on
  // any thread.
  std::uint64_t state;
  std::uint64_t next() {
    // The state advances by a fixed odd constant, so it passes through all 2^64 values before
    // repeating; the next lines scramble it.
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Result lies in [0, n); n must be nonzero, since % 0 is undefined.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Tables shared by every file's generator: a vocabulary with a Zipf-like choice of words, and a
// byte table whose uniform index gives a skewed byte (about 6.5 bits of entropy), like packed
// meshes or audio that deflate shrinks only by Huffman coding.
struct ContentTables {
  std::vector<std::string> words;
  // A uniform 16-bit index selects a word rank, with common ranks filling more slots.
  std::vector<std::uint16_t> word_choice;  // 65536 slots -> word index
  std::array<std::uint8_t, 65536> skewed_byte{};

  ContentTables() {
    // A fixed seed makes the tables identical in every run; after construction they are only read,
    // including by the concurrent packing tasks.
    Random random{20240611};
    static constexpr std::string_view syllables[] = {
        "ka", "lo", "mi", "ren", "sha", "tor", "vel", "an", "is", "ur", "dax", "pe", "qui", "zo",
        "bra", "fen", "gil", "hor", "jin", "nu", "o", "sta", "wex", "yl"};
    // 4096 words of 1 to 4 syllables each; two ranks may hold the same word.
    for (int i = 0; i < 4096; ++i) {
      std::string word;
      std::size_t parts = 1 + random.below(4);
      for (std::size_t p = 0; p < parts; ++p) word += syllables[random.below(std::size(syllables))];
      words.push_back(word);
    }
    // Zipf: weight 1/(rank+1).
    std::vector<double> cumulative;
    double sum = 0;
    // cumulative[rank] is the sum of 1/(r+1) over r <= rank; for 4096 ranks the final sum is about
    // 8.89.
    for (std::size_t rank = 0; rank < words.size(); ++rank) cumulative.push_back(sum += 1.0 / double(rank + 1));
    word_choice.resize(65536);
    for (std::size_t slot = 0; slot < word_choice.size(); ++slot) {
      // Each slot takes its midpoint's share of the sum; rank 0 covers about 1/8.89 of the slots,
      // roughly 7370 of 65536.
      double at = (double(slot) + 0.5) / double(word_choice.size()) * sum;
      // at stays below sum, which equals the last cumulative value, so the index is at most 4095
      // and fits 16 bits.
      word_choice[slot] = static_cast<std::uint16_t>(
          std::lower_bound(cumulative.begin(), cumulative.end(), at) - cumulative.begin());
    }
    // Geometric byte values around a random permutation of 0..255.
    std::array<std::uint8_t, 256> order{};
    for (int i = 0; i < 256; ++i) order[i] = static_cast<std::uint8_t>(i);
    // A Fisher-Yates shuffle, so the seed alone decides which byte values are common.
    for (int i = 255; i > 0; --i) std::swap(order[i], order[random.below(i + 1)]);
    const double decay = 0.975;
    std::vector<double> weights(256);
    double total = 0;
    // Weights 0.975^i give a total of about 39.94, so the commonest value gets about 2.5 %,
    // roughly 1641 slots.
    for (int i = 0; i < 256; ++i) total += weights[i] = std::pow(decay, i);
    std::size_t slot = 0;
    double running = 0;
    for (int i = 0; i < 256 && slot < skewed_byte.size(); ++i) {
      running += weights[i] / total;
      // Rounding the running share to a slot boundary gives each value its share within one slot;
      // the min keeps end inside the table.
      auto end = std::min<std::size_t>(skewed_byte.size(), static_cast<std::size_t>(running * 65536.0 + 0.5));
      while (slot < end) skewed_byte[slot++] = order[i];
    }
    while (slot < skewed_byte.size()) skewed_byte[slot++] = order[255];
  }
};

// Tokens come from separate bit fields of one draw: bits 0-4 make one token in 32 a number below
// 100000, and bits 16-31 pick the word slot; every 12th token ends a line.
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
  // Truncates the last token, so exactly `length` bytes are appended, even mid-word.
  out.resize(end);
}

// Each 64-bit draw yields four 16-bit table indices, so four bytes per step.
void append_skewed(std::string& out, std::size_t length, Random& random, const ContentTables& tables) {
  const std::size_t start = out.size();
  out.resize(start + length);
  for (std::size_t i = start; i < out.size();) {
    std::uint64_t bits = random.next();
    for (int k = 0; k < 4 && i < out.size(); ++k, ++i, bits >>= 16)
      out[i] = static_cast<char>(tables.skewed_byte[bits & 0xFFFF]);
  }
}

// Raw generator output, 8 bytes per draw, with the last draw cut to what remains; deflate cannot
// shrink it.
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
  // Seeding by index makes a file's bytes depend only on its index and size, so files can be built
  // in any order on any thread.
  Random random{0xC0FFEE0000ull + index};
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    // Chunks run from 4096 to 65535 bytes, capped by what the file still needs.
    std::size_t chunk = std::min<std::size_t>(size - out.size(), 4096 + random.below(61440));
    // Kinds 0-39 are text, 40-74 skewed bytes, 75-99 noise.
    std::size_t kind = random.below(100);
    if (kind < 40) append_text(out, chunk, random, tables);
    else if (kind < 75) append_skewed(out, chunk, random, tables);
    else append_noise(out, chunk, random);
  }
  return out;
}

// Negative window bits produce raw deflate with no zlib header or trailer, the form ZIP method 8
// stores.
std::string deflate_raw(const std::string& data) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
  // deflateBound is a worst-case size for the whole input, so the single Z_FINISH call must reach
  // Z_STREAM_END.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) die("deflate");
  // Trims the buffer to the bytes deflate actually wrote.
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
  // Unix mode in the high 16 bits, DOS attribute bits in the low 16.
  std::uint32_t attributes;
  // Position of the entry's local header; the central directory points back to it.
  std::uint32_t offset;
};

// ZIP fields are little-endian, low byte first.
void put16(std::string& out, std::uint32_t v) { out += char(v & 0xFF), out += char((v >> 8) & 0xFF); }
void put32(std::string& out, std::uint32_t v) { put16(out, v & 0xFFFF), put16(out, v >> 16); }

class ZipFile {
 public:
  explicit ZipFile(const stdfs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) die("cannot write " + path.string());
  }

  // Writes the local header and data at once and keeps the entry for finish; data is already in
  // `method`'s form, while crc and size describe the uncompressed bytes.
  void add(std::string name, std::uint16_t method, std::uint32_t mode, std::uint32_t dos_bits,
           std::uint32_t crc, std::uint64_t size, const std::string& data) {
    // Offsets and sizes are 32-bit fields, so an entry is refused when the bytes written so far
    // plus its data exceed UINT32_MAX.
    if (offset_ + data.size() > UINT32_MAX) die("archive too large for a plain ZIP");
    ZipEntry entry{std::move(name), method, crc, static_cast<std::uint32_t>(data.size()),
                   static_cast<std::uint32_t>(size), (mode << 16) | dos_bits, static_cast<std::uint32_t>(offset_)};
    std::string header;
    put32(header, 0x04034b50);
    // Version needed 2.0 and flags 0, meaning no data descriptor: crc and sizes must be known
    // before the header, which is why add takes them.
    put16(header, 20), put16(header, 0), put16(header, entry.method);
    put16(header, 0), put16(header, 0x5821);  // a fixed date: 2024-01-01
    put32(header, entry.crc), put32(header, entry.compressed), put32(header, entry.size);
    put16(header, static_cast<std::uint32_t>(entry.name.size())), put16(header, 0);
    header += entry.name;
    write(header);
    write(data);
    entries_.push_back(std::move(entry));
  }

  // Call once, after every add: writes the central directory, then the end record that points to
  // it.
  void finish() {
    std::string directory;
    for (const auto& entry : entries_) {
      put32(directory, 0x02014b50);
      // A made-by high byte of 3 marks Unix, so readers take the permissions from the high half of
      // the external attributes.
      put16(directory, (3 << 8) | 20), put16(directory, 20), put16(directory, 0), put16(directory, entry.method);
      put16(directory, 0), put16(directory, 0x5821);
      put32(directory, entry.crc), put32(directory, entry.compressed), put32(directory, entry.size);
      put16(directory, static_cast<std::uint32_t>(entry.name.size())), put16(directory, 0), put16(directory, 0);
      put16(directory, 0), put16(directory, 0), put32(directory, entry.attributes), put32(directory, entry.offset);
      directory += entry.name;
    }
    // Every earlier byte went through write, so offset_ is exactly where the directory starts.
    const auto directory_offset = static_cast<std::uint32_t>(offset_);
    write(directory);
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0), put16(end, 0);
    put16(end, static_cast<std::uint32_t>(entries_.size())), put16(end, static_cast<std::uint32_t>(entries_.size()));
    put32(end, static_cast<std::uint32_t>(directory.size())), put32(end, directory_offset), put16(end, 0);
    write(end);
    // Closing flushes the stream; checking it afterwards also catches failures of earlier writes,
    // which write itself does not check.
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
  // A fixed seed gives the same sizes in every run.
  Random random{77};
  std::vector<double> weights;
  double sum = 0;
  for (std::size_t i = 0; i < file_count; ++i) {
    // The top 53 bits over 2^53 give a uniform double in [0, 1).
    double unit = double(random.next() >> 11) / double(1ull << 53);
    // Exponents span -4 to 2, so weights run from 1/16 to 4 and the largest file is up to 64 times
    // the smallest.
    sum += weights.emplace_back(std::exp2(-4.0 + 6.0 * unit));
  }
  const double total = double(archive_target) / expected_ratio;
  std::vector<std::size_t> sizes;
  // Scaled so the sizes add up to the raw total, less truncation of under one byte per file.
  for (double weight : weights) sizes.push_back(static_cast<std::size_t>(weight / sum * total));
  return sizes;
}

std::string asset_name(std::size_t index) {
  char name[96];
  // Example: index 37 gives pack_05/asset_0037.bin.
  std::snprintf(name, sizeof name, "Game/Game.app/Contents/Resources/pack_%02zu/asset_%04zu.bin", index % 32, index);
  return name;
}

void generate_archive(const stdfs::path& path) {
  std::printf("Generating %s (once; later runs reuse it)...\n", path.c_str());
  std::fflush(stdout);
  const auto started = Clock::now();
  const ContentTables tables;
  const auto sizes = file_sizes();
  // Writing to .part and renaming after finish means an interrupted run leaves no archive.zip, and
  // the next run regenerates.
  const stdfs::path partial = path.string() + ".part";
  ZipFile zip(partial);
  constexpr std::uint32_t folder_mode = 0040755, file_mode = 0100644, program_mode = 0100755;
  // Folder entries are stored empty with method 0, the DOS directory bit 0x10, and names ending in
  // '/'.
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
  // Stored uncompressed, so its compressed and raw sizes match; program_mode marks it executable.
  zip.add("Game/" + std::string(executable), 0, program_mode, 0, crc_of(program), program.size(), program);

  struct Packed {
    std::uint32_t crc;
    std::size_t size;
    std::string deflated;
  };
  const std::size_t assets = file_count - 1;
  // At least 4 tasks per batch even when hardware_concurrency reports 0; only one batch's files
  // are held in memory at a time.
  const std::size_t batch = 4 * std::max(1u, std::thread::hardware_concurrency());
  std::uint64_t raw_total = 0, packed_total = 0;
  for (std::size_t first = 0; first < assets; first += batch) {
    std::vector<std::future<Packed>> packing;
    for (std::size_t i = first; i < std::min(assets, first + batch); ++i) {
      // Capturing tables by reference holds because every future is collected before tables goes
      // out of scope.
      packing.push_back(std::async(std::launch::async, [&tables, i, size = sizes[i]] {
        std::string data = file_content(i, size, tables);
        return Packed{static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size())),
                      data.size(), deflate_raw(data)};
      }));
    }
    // Collecting in index order fixes entry order and offsets whatever order the tasks finish in.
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

}  // namespace

// program_invocation_short_name is the glibc name of the running program.
void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// The buffer is sized from file_size and read in one call; a short read leaves the stream failed
// and ends the process.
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

Cost run_child(const std::vector<std::string>& argv, const std::optional<stdfs::path>& stdout_path) {
  ::sync();  // earlier steps' dirty pages are not this step's work
  // posix_spawnp wants a null-terminated char* array; the pointers stay valid while argv lives.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file is opened in the child only; without a path the child inherits this process's stdout.
  if (stdout_path)
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The clock starts before the spawn, so wall time includes the child's start-up.
  const auto started = Clock::now();
  pid_t pid = 0;
  // posix_spawnp searches PATH for args[0] and returns an error number instead of setting errno.
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) die("cannot start " + argv[0] + ": " + std::strerror(spawned));
  int status = 0;
  rusage usage{};
  // Retried on EINTR; the rusage filled in belongs to this child.
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die("wait4 failed");
  }
  Cost cost{std::chrono::duration<double>(Clock::now() - started).count(),
            seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed (status " + std::to_string(status) + ")");
  return cost;
}


BenchArchive load_bench_archive(const stdfs::path& folder) {
  stdfs::create_directories(folder);
  BenchArchive archive;
  archive.path = folder / "archive.zip";
  const stdfs::path digest_file = folder / "archive.zip.sha256";
  if (!stdfs::exists(archive.path)) {
    // A digest left over from an earlier archive is removed so it is never paired with a newly
    // generated one.
    stdfs::remove(digest_file);
    generate_archive(archive.path);
  }
  archive.content = read_whole(archive.path);
  // With the digest file present, hashing is skipped and its text is used as the digest.
  if (stdfs::exists(digest_file)) {
    archive.digest = read_whole(digest_file);
  } else {
    Sha256 state;
    state.update(archive.content);
    archive.digest = state.hex_digest();
    write_whole(digest_file, archive.digest);
  }
  return archive;
}

}  // namespace pellaro::bench
