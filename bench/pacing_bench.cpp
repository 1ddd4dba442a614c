// Pacing accuracy of the shared download limiter: 1 and 4 concurrent transfers from the test web
// service, each block booked on one Throttle as it arrives and released when due, the way a
// download paces what it receives, at several limits. For every run it prints the achieved total
// rate and the busiest 1-second window (bytes released by the limiter within any 1 s span), both
// divided by the limit.
//
//   pacing_bench [seconds per run, default 10]
#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/service_client.h"
#include "support/test_service.h"
#include "throttle/throttle.h"

namespace {

using namespace pellaro;
using Clock = std::chrono::steady_clock;

// One released block: when the limiter let it go, and its size.
struct Release {
  Clock::time_point at;
  std::size_t bytes;
};

struct Outcome {
  double mean_ratio = 0;
  double busiest_second_ratio = 0;
  double unlimited_mbps = 0;  // the achieved rate of a run without a limit
  int failures = 0;
  // Some transfer received nothing before the run ended (on a loaded machine the test service
  // can take that long to start a large answer): there is no span in which all were receiving.
  bool unmeasured = false;
};

// The most bytes released within any span of `width` (spans start at a release).
std::uint64_t busiest_window(std::vector<Release> releases, Clock::duration width) {
  std::sort(releases.begin(), releases.end(), [](const Release& a, const Release& b) { return a.at < b.at; });
  std::uint64_t best = 0, inside = 0;
  std::size_t first = 0;
  for (const auto& release : releases) {
    inside += release.bytes;
    while (release.at - releases[first].at >= width) inside -= releases[first++].bytes;
    best = std::max(best, inside);
  }
  return best;
}

// Keeps downloading `url` until `deadline`, pacing every block.
std::vector<Release> transfer(const api::ServiceClient& client, const std::string& url, Throttle& throttle,
                              Clock::time_point deadline, int& failures) {
  std::vector<Release> releases;
  releases.reserve(1 << 16);
  api::StreamHandlers handlers;
  handlers.book_block = [&](std::size_t bytes) {
    if (releases.empty()) releases.push_back({Clock::now(), 0});  // when bytes first arrived
    return throttle.acquire(bytes, Clock::now());
  };
  handlers.on_block = [&](std::string_view block) {
    const auto now = Clock::now();
    if (now >= deadline) return api::Flow::stop;
    releases.push_back({now, block.size()});
    return api::Flow::proceed;
  };
  while (Clock::now() < deadline) {
    auto end = client.get(url).stream(handlers);
    if (!end.ok()) ++failures;
  }
  return releases;
}

Outcome run(const api::ServiceClient& client, const std::string& url, std::uint32_t mbps, int transfers,
            std::chrono::seconds duration) {
  Throttle throttle;
  throttle.set_limit(mbps);
  const auto start = Clock::now();
  const auto deadline = start + duration;
  std::vector<std::vector<Release>> per_transfer(transfers);
  std::vector<int> failures(transfers, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < transfers; ++i)
    threads.emplace_back([&, i] { per_transfer[i] = transfer(client, url, throttle, deadline, failures[i]); });
  for (auto& thread : threads) thread.join();

  // The mean is taken over the span in which every transfer is receiving: the test service
  // copies a large body for each new request, which can hold up the transfers already running,
  // and connecting is not the limiter's time either.
  auto all_receiving = Clock::time_point{};
  for (const auto& releases : per_transfer) {
    all_receiving = std::max(all_receiving, releases.empty() ? deadline : releases.front().at);
  }
  std::vector<Release> all;
  for (auto& releases : per_transfer) all.insert(all.end(), releases.begin(), releases.end());
  std::uint64_t total = 0;
  for (const auto& release : all) {
    if (release.at > all_receiving) total += release.bytes;
  }
  const double limit = static_cast<double>(throttle.bytes_per_second());
  const double seconds = std::chrono::duration<double>(deadline - all_receiving).count();

  Outcome outcome;
  outcome.unmeasured = seconds <= 0;
  if (outcome.unmeasured) return outcome;
  if (limit == 0) {
    outcome.unlimited_mbps = static_cast<double>(total) / seconds / 125000.0;
    return outcome;
  }
  outcome.mean_ratio = static_cast<double>(total) / seconds / limit;
  outcome.busiest_second_ratio = static_cast<double>(busiest_window(all, std::chrono::seconds(1))) / limit;
  for (int count : failures) outcome.failures += count;
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 10);
  testing::TestService service;
  api::ServiceClient client(service.config());
  // Every transfer asks again whenever its body ends, and each new request costs a round trip
  // in which nothing is paced; so each limit gets a body that lasts one transfer the whole run.
  auto serve = [&](std::uint64_t bytes) {
    const std::string path = "/game-" + std::to_string(bytes) + ".zip";
    service.serve(path, std::string(bytes, 'x'));
    return service.url(path);
  };
  auto serve_for = [&](std::uint32_t mbps) {
    return serve(std::max<std::uint64_t>(32 << 20, std::uint64_t{mbps} * 125000 * duration.count() * 11 / 10));
  };
  // The client's first request sets up its machinery (trusted roots, connection pool).
  api::StreamHandlers first_block_only;
  first_block_only.on_block = [](std::string_view) { return api::Flow::stop; };
  (void)client.get(serve(32 << 20)).stream(first_block_only);

  std::printf("%-10s %-10s %-12s %-16s %s\n", "limit", "transfers", "mean/limit", "busiest 1s/limit",
              "failed transfers");
  // For scale: what one and four transfers reach without a limit on this machine.
  for (int transfers : {1, 4}) {
    const Outcome outcome = run(client, serve(256 << 20), 0, transfers, duration);
    const std::string rate = outcome.unmeasured ? "not measured"
                                                : std::to_string(static_cast<int>(outcome.unlimited_mbps)) + " Mbit/s";
    std::printf("%-10s %-10d %-29s %d\n", "none", transfers, rate.c_str(), outcome.failures);
  }
  std::string goal_rows;  // printed together at the end, for bench/run
  for (std::uint32_t mbps : {8u, 80u, 800u}) {
    for (int transfers : {1, 4}) {
      const Outcome outcome = run(client, serve_for(mbps), mbps, transfers, duration);
      std::printf("%-10s %-10d %-12.4f %-16.4f %d\n", (std::to_string(mbps) + " Mbit/s").c_str(), transfers,
                  outcome.mean_ratio, outcome.busiest_second_ratio, outcome.failures);
      std::fflush(stdout);
      char row[320];
      const bool met = !outcome.unmeasured && std::abs(outcome.mean_ratio - 1.0) <= 0.02 &&
                       outcome.busiest_second_ratio <= 1.05 && outcome.failures == 0;
      char figure[160];
      if (outcome.unmeasured) {
        std::snprintf(figure, sizeof figure, "not measured: a transfer received nothing within %d s",
                      static_cast<int>(duration.count()));
      } else {
        std::snprintf(figure, sizeof figure, "mean %.3f, busiest second %.3f of the limit%s", outcome.mean_ratio,
                      outcome.busiest_second_ratio, outcome.failures ? ", transfers failed" : "");
      }
      std::snprintf(row, sizeof row,
                    "goal\tpacing at %u Mbit/s, %d download%s\t%s\tmean 0.98-1.02, busiest second <= 1.05\t%s\n",
                    mbps, transfers, transfers > 1 ? "s" : "", figure, met ? "met" : "NOT met");
      goal_rows += row;
    }
  }
  std::fputs(goal_rows.c_str(), stdout);
  return 0;
}
