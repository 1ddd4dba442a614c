// File-by-file update size: how many bytes and requests an update of a 1 GiB build asks for when
// 1 % or 10 % of its files changed, clustered (neighbours in the archive) or scattered (spread
// evenly), against the compressed bytes of the changed files themselves and against a full
// download. The counts come from the update plan itself (the grouping of ranges that the engine
// requests, plus the tail and directory reads), on a synthetic directory whose entries lie
// back to back like a ZIP writer puts them; no transfer is timed, so the figures are exact.
//
// Then the time the plan itself takes for an up-to-date game of 70,000 files, laid out flat and
// 60 folders deep: the game's file list from the directory, the new manifest and the paths that
// left the build, with the stored manifest read by place, as every update and verification
// computes them. Its goal: the deep layout
// costs no more per byte of names than the flat one, so that the plan grows with the total
// length of the names, not with their depth.
//
//   delta_plan_bench
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "delta/plan.h"
#include "delta/remote_directory.h"

namespace {

using namespace pellaro;

constexpr std::uint64_t build_size = 1ull << 30;

// `count` entries of one gibibyte in total, sizes varying around the mean, each with a local
// header and a name of ~40 bytes before its data.
std::vector<DeltaEntry> synthetic_build(std::size_t count) {
  std::mt19937_64 random(7);
  std::vector<DeltaEntry> entries(count);
  const std::uint64_t mean = build_size / count;
  std::uint64_t offset = 0;
  for (auto& entry : entries) {
    entry.local_header_offset = offset;
    entry.compressed_size = mean / 2 + random() % mean;
    offset += 30 + 40 + entry.compressed_size;
    entry.data_end = offset;
  }
  return entries;
}

struct Figures {
  std::uint64_t changed_bytes = 0;
  std::uint64_t fetched_bytes = 0;
  std::size_t requests = 0;
};

Figures plan(const std::vector<DeltaEntry>& entries, const std::vector<std::size_t>& changed) {
  Figures figures;
  for (std::size_t i : changed) figures.changed_bytes += entries[i].range_length();
  std::vector<bool> fetched(entries.size(), false);
  auto groups = plan_groups(entries, changed, fetched);
  for (const auto& group : groups)
    figures.fetched_bytes += entries[group.back()].data_end - entries[group.front()].local_header_offset;
  // The tail, and the directory of ~86 bytes per entry when it does not fit in the tail.
  const std::uint64_t directory = entries.size() * 86;
  figures.fetched_bytes += directory_tail_size + (directory > directory_tail_size - 22 ? directory : 0);
  figures.requests = groups.size() + 1 + (directory > directory_tail_size - 22 ? 1 : 0);
  return figures;
}

// The goals: with 1 % of the files changed, at least 20 times fewer bytes than the full
// download; with clustered changes, within 5 % of the changed entries' own bytes.
std::string goal_row(std::size_t count, double share, bool clustered, double over_changed, double under_full,
                     std::size_t requests) {
  std::string goal;
  bool met = true;
  if (share <= 0.01) {
    goal = ">= 20x fewer than the full download";
    met = under_full >= 20;
  }
  if (clustered) {
    goal += std::string(goal.empty() ? "" : ", ") + "<= 1.05x the changed bytes";
    met = met && over_changed <= 1.05;
  }
  char row[320];
  std::snprintf(row, sizeof row,
                "goal\tfile-by-file update, %zu files, %.0f %% changed, %s\t%.3fx the changed bytes, %zu requests, "
                "%.1fx fewer than the full download\t%s\t%s\n",
                count, share * 100, clustered ? "clustered" : "scattered", over_changed, requests, under_full,
                goal.empty() ? "-" : goal.c_str(), goal.empty() ? "(no goal)" : met ? "met" : "NOT met");
  return row;
}

// 70,000 files below one top folder: flat, or 60 folders deep (a hundred files to a folder).
std::vector<zip::CentralDirectoryEntry> game_directory(bool deep) {
  constexpr std::size_t files = 70000;
  std::vector<zip::CentralDirectoryEntry> directory;
  directory.reserve(files + 1);
  auto add = [&](std::string name) {
    zip::CentralDirectoryEntry entry;
    entry.name = std::move(name);
    entry.made_on_unix = true;
    entry.unix_mode = 0100644;
    entry.uncompressed_size = directory.size() + 1;
    entry.crc32 = static_cast<std::uint32_t>(directory.size() * 2654435761u);
    directory.push_back(std::move(entry));
  };
  add("Game/run.sh");
  for (std::size_t i = 0; i < files; ++i) {
    std::string name = "Game/";
    if (deep) {
      for (int level = 0; level < 58; ++level) name += "level" + std::to_string(level) + "/";
      name += "group" + std::to_string(i / 10000) + "/folder" + std::to_string(i / 100) + "/";
    }
    name += "file" + std::to_string(i) + ".dat";
    add(std::move(name));
  }
  return directory;
}

struct PlanTime {
  double seconds = 0;       // median of the rounds
  std::uint64_t name_bytes = 0;
};

// What an up-to-date update plans: the file list, the new manifest, and the removed paths
// against the stored manifest (the same build's).
PlanTime time_plan(bool deep, int rounds) {
  const auto directory = game_directory(deep);
  PlanTime result;
  for (const auto& entry : directory) result.name_bytes += entry.name.size();
  const Manifest stored = build_manifest(build_delta_entries(directory, "run.sh"), "1");
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto entries = build_delta_entries(directory, "run.sh");
    // Held as the engine holds it: passing a bare Manifest to removed_paths would copy it.
    std::optional<Manifest> plain = with_plain_keys(stored);
    auto fresh = build_manifest(entries, "1");
    auto removed = removed_paths(plain, fresh);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (entries.size() != directory.size() || !removed.empty()) std::fprintf(stderr, "unexpected plan\n");
  }
  std::sort(times.begin(), times.end());
  result.seconds = times[times.size() / 2];
  return result;
}

}  // namespace

int main() {
  std::printf("| files | changed | layout | changed bytes | fetched bytes | fetched / changed | requests | full / fetched |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  std::string goal_rows;  // printed together at the end, for bench/run
  for (std::size_t count : {1024, 16384}) {
    const auto entries = synthetic_build(count);
    const std::uint64_t full = entries.back().data_end + count * 86 + 22;
    for (double share : {0.01, 0.10}) {
      const std::size_t changed_count = static_cast<std::size_t>(count * share);
      for (bool clustered : {true, false}) {
        std::vector<std::size_t> changed;
        const std::size_t stride = count / changed_count;
        for (std::size_t k = 0; k < changed_count; ++k)
          changed.push_back(clustered ? count / 3 + k : k * stride + stride / 2);
        auto figures = plan(entries, changed);
        const double over_changed =
            static_cast<double>(figures.fetched_bytes) / static_cast<double>(figures.changed_bytes);
        const double under_full = static_cast<double>(full) / static_cast<double>(figures.fetched_bytes);
        std::printf("| %zu | %.0f %% | %s | %" PRIu64 " | %" PRIu64 " | %.3f | %zu | %.1f |\n", count, share * 100,
                    clustered ? "clustered" : "scattered", figures.changed_bytes, figures.fetched_bytes,
                    over_changed, figures.requests, under_full);
        goal_rows += goal_row(count, share, clustered, over_changed, under_full, figures.requests);
      }
    }
  }
  constexpr int rounds = 5;
  const PlanTime flat = time_plan(false, rounds);
  const PlanTime deep = time_plan(true, rounds);
  const double flat_per_byte = flat.seconds / static_cast<double>(flat.name_bytes);
  const double deep_per_byte = deep.seconds / static_cast<double>(deep.name_bytes);
  std::printf("\n| layout | name bytes | plan time (median of %d) |\n|---|---|---|\n", rounds);
  std::printf("| 70000 files, flat | %" PRIu64 " | %.3f s |\n", flat.name_bytes, flat.seconds);
  std::printf("| 70000 files, 60 folders deep | %" PRIu64 " | %.3f s |\n", deep.name_bytes, deep.seconds);
  char row[320];
  std::snprintf(row, sizeof row,
                "goal\tplan of an up-to-date update, 70000 files 60 folders deep\t%.3f s (flat %.3f s; %.2fx the flat "
                "time per byte of names)\t<= 1x per byte of names\t%s\n",
                deep.seconds, flat.seconds, deep_per_byte / flat_per_byte, deep_per_byte <= flat_per_byte ? "met" : "NOT met");
  goal_rows += row;
  std::fputs(goal_rows.c_str(), stdout);
  return 0;
}
