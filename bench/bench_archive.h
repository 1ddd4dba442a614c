#pragma once
// What the install and verify benchmarks share: the game archive they work on (about 1 GiB of
// 1024 deflated files, 1.6 GB unpacked, generated once and kept), and running a child process
// to its end for its wall and CPU time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellaro::bench {

// Where the archive's program lies below its top folder, and where the benchmarks serve it.
inline constexpr std::string_view executable = "Game.app/Contents/MacOS/Game";
inline constexpr std::string_view archive_path_on_server = "/files/bench.zip";

// Prints "<program>: <what>" and ends the process with status 1.
[[noreturn]] void die(const std::string& what);

std::string read_whole(const std::filesystem::path& path);
void write_whole(const std::filesystem::path& path, std::string_view bytes);

struct BenchArchive {
  std::filesystem::path path;
  std::string content;
  std::string digest;  // SHA-256, hex
};

// The archive kept in `folder` (archive.zip, with its digest beside it), made first if missing.
BenchArchive load_bench_archive(const std::filesystem::path& folder);

struct Cost {
  double wall = 0;
  double cpu = 0;  // user + system
};

// Runs `argv` to its end with stdout going to `stdout_path` (or inherited), and answers its wall
// and CPU time. Any failure of the child ends the bench: a failed step measures nothing.
Cost run_child(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& stdout_path = {});

}  // namespace pellaro::bench
