/*
 * Tests download_installer by queueing one scripted answer per call on a local test service, then
 * checking the file written at image, the request the service received, and the update-progress
 * events recorded against a manual clock. The announced and honest helpers build the CheckedUpdate
 * that the download is judged against, so a test can announce a size or digest the body won't
 * match. progress decodes every recorded event back into UpdateProgress, paired with its clock
 * time, so timing rules between events can be asserted.
 */
#include "updater/download.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_bytes.h"
#include "api/service_client.h"
#include "app/app.h"
#include "core/json.h"
#include "support/test_service.h"
#include "support/update_fixtures.h"
#include "updater/progress.h"

namespace pellaro::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A path on the test service: announced builds the update's URL from it and download queues
// answers under it, so both must agree.
constexpr const char* installer_path = "/files/PellaroDesktop.dmg";

// download_installer against the test service, on a clock that moves only when read.
class InstallerDownloadTest : public ::testing::Test {
 protected:
  // Points at the test service with whatever size and digest the caller gives, which lets failure
  // cases lie about either.
  CheckedUpdate announced(std::uint64_t size, std::string sha256) const {
    return {service.url(installer_path), std::move(sha256), "2.0", size};
  }
  // Announces exactly what body is, its length and its SHA-256 in hex, so a complete download
  // verifies.
  CheckedUpdate honest() const { return announced(body.size(), sha256_hex(body)); }

  // Queues one answer for the next GET of installer_path before downloading into image, since the
  // service answers from its queue.
  Result<void> download(Answer answer, const CheckedUpdate& update) {
    service.enqueue("GET", installer_path, std::move(answer));
    return download_installer(context, update, image);
  }

  // Every recorded event must be an update-progress event with a payload that parses; an
  // unreadable payload fails the test and is left out of the result.
  std::vector<std::pair<UpdateProgress, platform::Clock::Instant>> progress() const {
    std::vector<std::pair<UpdateProgress, platform::Clock::Instant>> sent;
    for (const auto& event : events.events()) {
      EXPECT_EQ(event.name, "update-progress");
      auto payload = json::read<UpdateProgress>(event.payload);
      EXPECT_TRUE(payload.ok()) << event.payload;
      if (payload) sent.emplace_back(*payload, event.at);
    }
    return sent;
  }

  TestService service;
  ManualClock clock;
  TimedEventRecorder events{clock};
  App app{PlatformLayers{.events = &events, .clock = &clock}, service.config()};
  AppContext& context = app.context();
  TempFolder dir{"installer-download"};
  const stdfs::path image = dir / "PellaroDesktop_v2.0.dmg";
  // 1 << 20 = 1,048,576 bytes, large enough to arrive in several chunks; half is therefore 524,288
  // in Failures.
  const std::string body = noise(1 << 20);
};

TEST_F(InstallerDownloadTest, StreamsIntoTheFileWithProgressAtMostEvery150ms) {
  clock.set_step(40ms);  // every read of the clock, once per chunk, takes 40 ms
  // Read before downloading so the first event's delay is measured from here.
  const auto start = clock.current();
  ASSERT_TRUE(download(Answer::bytes(200, body), honest()).ok());
  EXPECT_EQ(read_file(image), body);

  auto request = service.requests_to(installer_path).at(0);
  EXPECT_EQ(request.method, "GET");
  // The installer is fetched without credentials.
  EXPECT_FALSE(request.header("Authorization"));

  auto sent = progress();
  ASSERT_GE(sent.size(), 4u);
  // The first chunk is reported at once, not after a first interval.
  EXPECT_EQ(sent.front().first.phase, "downloading");
  EXPECT_LT(sent.front().second - start, update_progress_interval);
  // Middle events only, since the first is checked above and the last is verifying; each must
  // report more bytes and come at least one interval later, e.g. at 40 ms per read no sooner than
  // the fourth read after the previous event (160 ms, as 120 ms is short of 150).
  for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
    EXPECT_EQ(sent[i].first.phase, "downloading");
    EXPECT_GT(sent[i].first.downloaded, sent[i - 1].first.downloaded);
    EXPECT_GE(sent[i].second - sent[i - 1].second, update_progress_interval);
    EXPECT_EQ(sent[i].first.total, body.size());
  }
  EXPECT_EQ(sent.back().first, (UpdateProgress{"verifying", body.size(), body.size()}));
}

TEST_F(InstallerDownloadTest, ABodyWithin150msOfItsFirstChunkSendsOneDownloadingEvent) {
  ASSERT_TRUE(download(Answer::bytes(200, body), honest()).ok());
  auto sent = progress();
  // Without set_step the whole body arrives within one interval of the first chunk, so only that
  // chunk is reported before verifying.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first.phase, "downloading");
  EXPECT_EQ(sent[1].first, (UpdateProgress{"verifying", body.size(), body.size()}));
}

TEST_F(InstallerDownloadTest, Failures) {
  const AppError corrupted = make_error("corrupted", "The update download was damaged. Please try again.");
  struct Case {
    const char* name;
    Answer answer;
    CheckedUpdate update;
    AppError error;
    bool verified;                           // "verifying" was sent
    std::optional<std::uint64_t> image_left; // at most this many bytes left in the image; none: no image
  };
  const std::size_t half = body.size() / 2;
  // A body longer than announced is stopped once it passes the announced size, so verifying never
  // starts and at most half is left; a longer announced size or a wrong digest is caught only at
  // verification, after which the image is removed.
  const Case cases[] = {
      {"more than announced", Answer::bytes(200, body), announced(half, sha256_hex(body)), corrupted, false, half},
      {"fewer than announced", Answer::bytes(200, body), announced(body.size() + 1, sha256_hex(body)), corrupted,
       true, std::nullopt},
      {"other digest", Answer::bytes(200, body), announced(body.size(), sha256_hex("other")), corrupted, true,
       std::nullopt},
      {"forbidden", Answer::text(403, "no"), honest(),
       make_error("download_failed", "The update couldn't be downloaded (error 403)."), false, std::nullopt},
      {"cut in the middle", Answer::bytes(200, body).cut_after(half), honest(),
       make_error("bad_response", "Pellaro sent an unexpected response. Please try again later."), false, half},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    // Clears the previous case's file so exists below reflects this case alone; the error code
    // keeps a missing file from throwing.
    stdfs::remove(image, ignored);
    // Events accumulate across cases, so only those recorded after this index belong to this case.
    const std::size_t events_before = events.events().size();
    auto downloaded = download(c.answer, c.update);
    ASSERT_FALSE(downloaded.ok()) << c.name;
    EXPECT_EQ(downloaded.error(), c.error) << c.name;
    bool verified = false;
    for (std::size_t i = events_before; i < events.events().size(); ++i)
      verified = verified || events.events()[i].payload.find("verifying") != std::string::npos;
    EXPECT_EQ(verified, c.verified) << c.name;
    EXPECT_EQ(stdfs::exists(image), c.image_left.has_value()) << c.name;
    // Also checks exists so file_size isn't called on a missing file after the expectation above
    // has already failed.
    if (c.image_left && stdfs::exists(image)) {
      EXPECT_LE(stdfs::file_size(image), *c.image_left) << c.name;
    }
  }
}

// A body that stops coming is given up after the stall limit (cut short here), and blamed on the
// connection, not on the service.
TEST_F(InstallerDownloadTest, ABodyThatStallsIsANetworkFailure) {
  // Caps the client's time limit at 2 s so the stall is given up quickly; context.http uses this
  // client for the rest of the test.
  api::ServiceClient short_client(service.config(), api::ClientOptions{.time_limit_cap = 2s});
  context.http = &short_client;
  auto downloaded = download(Answer::bytes(200, body).stall_after(1), honest());
  // Released only after download_installer has returned, so the download saw the stall rather than
  // the rest of the body.
  service.release_stalls();
  ASSERT_FALSE(downloaded.ok());
  EXPECT_EQ(downloaded.error(),
            make_error("network", "Can't reach Pellaro. Check your internet connection and try again."));
}

}  // namespace
}  // namespace pellaro::testing
