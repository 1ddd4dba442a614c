// File-by-file update size: how many bytes and requests an update of a 1 GiB build asks for when
// 1 % or 10 % of its files changed, clustered (neighbours in the archive) or scattered (spread
// evenly), against the compressed bytes of the changed files themselves and against a full
// download. The counts come from the update plan itself (the grouping of ranges that the engine
// requests, plus the tail and directory reads), on a synthetic directory whose entries lie
// back to back like a ZIP writer puts them; no transfer is timed, so the figures are exact.
//
//   delta_plan_bench
#include <cinttypes>
#include <cstdio>
#include <numeric>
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
  std::fputs(goal_rows.c_str(), stdout);
  return 0;
}
