/*
 * Checks RateWindow, which turns samples of a running download total taken at given instants into
 * a bytes-per-second rate averaged since the oldest sample it keeps, and saturating_rate, which
 * turns a double rate into a whole count. The table cases feed earlier samples and check only the
 * answer to the last one. The other tests check how many samples are kept and how out-of-range
 * doubles convert.
 */
#include "throttle/rate_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

namespace pellaro {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct Sample {
  nanoseconds at;
  std::uint64_t downloaded;
};

struct RateCase {
  const char* name;
  std::vector<Sample> earlier;  // measured first, answers ignored
  Sample last;
  std::uint64_t rate;           // answer of the last measurement
};

class MeasureRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(MeasureRate, AnswersTheAverageSinceTheOldestKeptSample) {
  const RateWindow::Instant t{std::chrono::hours(1)};
  RateWindow window;
  // The earlier samples are measured in order so that the window holds them; their answers are
  // thrown away.
  for (const Sample& sample : GetParam().earlier) (void)window.measure_rate(sample.downloaded, t + sample.at);
  EXPECT_EQ(window.measure_rate(GetParam().last.downloaded, t + GetParam().last.at), GetParam().rate);
}

// A rate is the change in total over the span since the oldest kept sample, with the fraction cut
// off, and 0 while that span is under 200 ms. For 4 s + 1 ns, the sample at 0 is past four seconds
// and goes, leaving (4000000 − 3000000) over 2.000000001 s = 499999.
INSTANTIATE_TEST_SUITE_P(
    RateWindow, MeasureRate,
    ::testing::Values(
        RateCase{"first_sample_on_an_empty_window", {}, {0ns, 5000000}, 0},
        RateCase{"younger_than_a_fifth_of_a_second", {{0ns, 0}}, {100ms, 1000000}, 0},
        RateCase{"exactly_a_fifth_of_a_second", {{0ns, 0}}, {200ms, 1000}, 5000},
        RateCase{"one_second_one_megabyte", {{0ns, 0}}, {1s, 1000000}, 1000000},
        RateCase{"the_fraction_is_cut_off", {{0ns, 0}}, {3s, 1000000}, 333333},
        RateCase{"average_since_the_oldest_not_the_last_interval",
                 {{0ns, 0}, {1s, 0}}, {2s, 4000000}, 2000000},
        // Kept: 4e6 over 4 s. Had the oldest been dropped: 1e6 over 2 s.
        RateCase{"a_sample_exactly_four_seconds_old_stays",
                 {{0ns, 0}, {2s, 3000000}}, {4s, 4000000}, 1000000},
        RateCase{"a_sample_older_than_four_seconds_goes",
                 {{0ns, 0}, {2s, 3000000}}, {4s + 1ns, 4000000}, 499999},
        // After a 10 s stall two samples remain and the rate spans the stall.
        RateCase{"a_stall_is_measured_across",
                 {{0ns, 0}, {1s, 1000000}, {2s, 2000000}}, {12s, 3000000}, 100000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RateWindow, KeepsEverySampleOfTheLastFourSecondsAndNeverFewerThanTwo) {
  const RateWindow::Instant t{std::chrono::hours(1)};
  RateWindow window;
  // Four samples one second apart all lie within four seconds of the newest, so all stay. At 100 s
  // every older one is past four seconds, yet the newest of them is kept, so two remain.
  for (int second = 0; second <= 3; ++second) (void)window.measure_rate(0, t + std::chrono::seconds(second));
  EXPECT_EQ(window.size(), 4u);
  (void)window.measure_rate(0, t + 100s);
  EXPECT_EQ(window.size(), 2u);
  window.clear();
  // After clear the window is empty again, so the next sample is a first sample and answers 0.
  EXPECT_EQ(window.measure_rate(7, t + 101s), 0u);
  EXPECT_EQ(window.size(), 1u);
}

struct Conversion {
  double rate;
  std::uint64_t expected;
};

TEST(RateWindow, RatesConvertSaturating) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Conversion> cases = {
      {-1.0, 0},
      {std::nan(""), 0},
      {0.99, 0},
      {1.9, 1},
      {9007199254740992.0, 9007199254740992ULL},
      {18446744073709549568.0, 18446744073709549568ULL},  // the largest double below 2^64
      {18446744073709551616.0, max},
      {1e30, max},
      {std::numeric_limits<double>::infinity(), max},
  };
  // Negative values and NaN go to 0, fractions are cut off, and values at or above 2^64, infinity
  // included, go to the largest uint64.
  for (const auto& c : cases) EXPECT_EQ(saturating_rate(c.rate), c.expected) << c.rate;
}

}  // namespace
}  // namespace pellaro
