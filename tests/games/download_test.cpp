/*
 * Tests for download_and_install, the routine that fetches a game's build archive into a staging
 * folder, checks it and unpacks it, plus the digest_matches helper it relies on. The DownloadTest
 * fixture signs in against a scripted TestService and builds a small ZIP whose Build record
 * matches it exactly, so each test changes only the part it means to test. Downloads run either on
 * the test thread or on a second thread through start(), and every run shares the fixture's
 * GameJob and the library's throttle. Tests steer a running download by setting the job's paused
 * or cancelled flag and then waking it. They watch it by polling the kept archive, the
 * download.json record and the recorded game-progress events. HeldDownload keeps one transfer
 * stalled mid-body so that its open connection and archive file can be inspected from outside.
 */
#include "games/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "lib/job.h"
#include "games/partial.h"
#include "core/sha256.h"
#include "core/unique_fd.h"
#include "library_fixture.h"
#include "platform/opener_linux.h"
#include "platform/spawn_linux.h"
#include "support/test_bytes.h"
#include "zip/zip_writer.h"

namespace pellaro::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Fixture whose helpers all work on one staging folder, data/games/.moon.download, and one shared
// job, so state left by one case carries into the next unless a test clears it.
class DownloadTest : public GameLibraryTest {
 protected:
  // data.bin is 96 KiB of noise, which makes the body long enough to stall or cut after 1000,
  // 30000 or 40000 bytes and still be unfinished.
  DownloadTest() {
    use_service(service);
    sign_in("tok-1");
    archive = zip_writer::make_zip({zip_writer::unix_file("run.sh", "#!/bin/sh\necho hi\n", 0644),
                                    zip_writer::unix_file("data.bin", noise(96 * 1024), 0644, 0)});
  }

  // Version, URL, size, SHA-256 and executable all describe the fixture's archive, so an unchanged
  // build downloads and installs cleanly.
  Build build() const {
    return Build{"1.0", "/files/moon.zip", archive.size(), sha256_hex(archive), "run.sh"};
  }

  // Runs on the calling thread with the fixture's job, so pause or cancel flags left set by an
  // earlier case still apply.
  Result<InstalledGame> download(const Build& wanted) {
    return download_and_install(context, "moon", wanted, job, library.throttle);
  }
  // The download on another thread, for tests that steer the job while it runs.
  std::future<Result<InstalledGame>> start(const Build& wanted) {
    // `wanted` is copied into the task and `this` is captured. The future that std::async returns
    // waits for the task when it is destroyed, so a test that returns early still joins the
    // download.
    return std::async(std::launch::async, [this, wanted] { return download(wanted); });
  }

  stdfs::path staging() const { return data / "games" / ".moon.download"; }
  stdfs::path kept_archive() const { return staging() / "build.zip"; }

  // A partial download of this build whose archive holds `bytes`.
  void keep_partial(const std::string& bytes, bool paused = false) {
    // The record holds the build's version, digest and size together with the paused flag, so the
    // next download treats `bytes` as a partial copy of this exact build.
    stdfs::create_directories(staging());
    auto wanted = build();
    // ASSERT_TRUE inside a void helper returns only from the helper. The calling test carries on
    // unless it checks for the failure itself.
    ASSERT_TRUE(write_partial_download(staging(), {wanted.version, wanted.sha256, wanted.size, paused}).ok());
    write(kept_archive(), bytes);
  }

  std::uintmax_t kept_size() const {
    std::error_code error;
    auto size = stdfs::file_size(kept_archive(), error);
    // A missing file counts as 0 bytes, so the wait loops keep polling until the download creates
    // it.
    return error ? 0 : size;
  }

  // Waits (generously) until the archive file holds `bytes`.
  bool wait_for_kept(std::uintmax_t bytes) const {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      // Uses >= because the download may already have gone past `bytes` by the time it is polled.
      if (kept_size() >= bytes) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Waits (generously) until "download.json" says `paused`.
  bool wait_for_record_paused(bool paused) const {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      auto record = read_partial_download(staging());
      // A record that is missing or unreadable at this moment counts as not yet changed.
      if (record && record->paused == paused) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Only game-progress payloads are kept, in the order they were emitted, each parsed into JSON.
  std::vector<nlohmann::json> progress() const {
    std::vector<nlohmann::json> payloads;
    for (const auto& event : events.events()) {
      if (event.name == "game-progress") payloads.push_back(nlohmann::json::parse(event.payload_json));
    }
    return payloads;
  }

  void pause() {
    // The flag is set before the wake, so the woken download reads the new value.
    job.paused = true;
    job.notify.wake();
  }
  void resume() {
    job.paused = false;
    job.notify.wake();
  }
  void cancel() {
    job.cancelled = true;
    job.notify.wake();
  }

  // A download that the service holds inside the body, so that its connection and its archive
  // file are open; cancelled and let go when the scope ends.
  struct HeldDownload {
    // Lets exactly 1000 body bytes through before stalling. `holding` is true only if the stall
    // happened and those bytes reached the archive file within 20 s, so each test must check it
    // first.
    explicit HeldDownload(DownloadTest& test) : test(test) {
      test.service.enqueue("GET", "/files/moon.zip", Answer::bytes(200, test.archive).stall_after(1000));
      running = test.start(test.build());
      holding = test.service.wait_for_stalls(1, 20s) && test.wait_for_kept(1000);
    }
    // Cancels before releasing the stall and then waits for the download thread, so the thread
    // never outlives the fixture it uses.
    ~HeldDownload() {
      test.cancel();
      test.service.release_stalls();
      running.wait();
    }
    DownloadTest& test;
    std::future<Result<InstalledGame>> running;
    bool holding = false;
  };

  // Declared before `archive` and `job`, so it is already constructed when the fixture's
  // constructor body calls use_service.
  TestService service;
  std::string archive;
  GameJob job;
};

// The descriptors a process holds ("self" for this one), by number, each with what it leads to.
std::map<int, std::string> descriptors_of(const std::string& process) {
  std::map<int, std::string> held;
  std::error_code error;
  // An error stops the walk, for instance once the process has exited. An unreadable link leaves
  // an empty target instead of ending the listing.
  for (stdfs::directory_iterator it("/proc/" + process + "/fd", error), end; !error && it != end; it.increment(error)) {
    std::error_code gone;
    held[std::stoi(it->path().filename().string())] = stdfs::read_symlink(it->path(), gone).string();
  }
  return held;
}

// "3 socket:[1234]": a descriptor in a form that shows in a failure.
std::vector<std::string> described(const std::map<int, std::string>& descriptors) {
  std::vector<std::string> lines;
  // The map is ordered by descriptor number, so the lines come out in numeric order.
  for (const auto& [fd, target] : descriptors) lines.push_back(std::to_string(fd) + " " + target);
  return lines;
}

// The port at the other end of a TCP connection over IPv4 (the service listens on 127.0.0.1);
// 0 for any other descriptor.
int peer_port(int fd) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  // getpeername fails for files and for unconnected sockets, and IPv6 peers fail the family check;
  // both cases give 0.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET) return 0;
  return ntohs(peer.sin_port);
}

TEST_F(DownloadTest, FreshDownloadInstallsAndReportsPhasesInOrder) {
  service.serve("/files/moon.zip", archive);
  auto installed = download(build());
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_EQ(installed->version, "1.0");
  EXPECT_EQ(read(data / "games" / "moon" / "run.sh"), "#!/bin/sh\necho hi\n");

  // The fresh download starts with nothing kept, so its single request carries no Range header.
  auto request = service.requests_to("/files/moon.zip").at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(request.header("Range"), std::nullopt);

  auto events = progress();
  // At least the start, the first block, verifying, and two installing events.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front()["phase"], "downloading");
  // The first event comes before any body byte, with a zero rate.
  EXPECT_EQ(events.front()["downloaded"], 0);
  EXPECT_EQ(events.front()["total"], archive.size());
  EXPECT_EQ(events.front()["bytes_per_second"], 0);
  EXPECT_EQ(events[1]["phase"], "downloading");  // the first block reports at once
  const auto size = archive.size();
  // Verification, then "installing" before the extraction and again before the folders swap.
  EXPECT_EQ(events[events.size() - 3], (nlohmann::json{{"slug", "moon"}, {"phase", "verifying"}, {"downloaded", size},
                                                       {"total", size}, {"bytes_per_second", 0}}));
  EXPECT_EQ(events[events.size() - 2]["phase"], "installing");
  EXPECT_EQ(events.back()["phase"], "installing");
}

// Every byte of the body is booked on the shared throttle and used only once its booking has
// come, so a paced download can never finish sooner than its size allows at the limit.
TEST_F(DownloadTest, EveryReceivedByteIsPacedOnTheSharedThrottle) {
  service.serve("/files/moon.zip", archive);
  // At 1000000 bytes per second each byte takes one microsecond. For example, a 100000-byte
  // archive needs at least 100000 µs, which is what `at_the_limit` computes from the archive's
  // size.
  library.throttle.set_limit(8);  // 1000000 bytes per second
  const auto started = std::chrono::steady_clock::now();
  auto installed = download(build());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(installed.ok()) << installed.error().message;

  // Asks for zero bytes at `started` to read how far the throttle is already booked.
  const auto booked_until = *library.throttle.acquire(0, started);
  const auto at_the_limit = std::chrono::microseconds(archive.size());
  EXPECT_GE(booked_until - started, at_the_limit);
  EXPECT_GE(took, at_the_limit);
}

// A body that breaks off is an answer that cannot be read, not an unreachable service; the bytes
// that did arrive are kept and the next download asks for the rest.
TEST_F(DownloadTest, ABodyThatBreaksOffIsABadResponseAndTheNextDownloadResumes) {
  struct Case {
    const char* name;
    Answer broken;
  };
  const Case cases[] = {
      {"cut inside the body", Answer::bytes(200, archive).cut_after(40000)},
      {"chunked body cut before its last chunk", Answer::bytes(200, archive).chunked().cut_after(40000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing all data gives each case an empty staging folder.
    stdfs::remove_all(data);
    // The service's request log keeps growing across cases, so counts are taken relative to this
    // point.
    const auto requests_before = service.requests_to("/files/moon.zip").size();
    service.enqueue("GET", "/files/moon.zip", c.broken);
    // The scripted broken answer is used first, then every later GET is served the whole archive.
    service.serve("/files/moon.zip", archive);

    GameJob first_job;
    auto first = download_and_install(context, "moon", build(), first_job, library.throttle);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), make_error("bad_response", "Pellaro sent an unexpected response. Please try again later."));
    const auto kept = kept_size();
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, archive.size());

    GameJob second_job;
    auto second = download_and_install(context, "moon", build(), second_job, library.throttle);
    ASSERT_TRUE(second.ok()) << second.error().message;  // the digest covers the kept bytes too
    auto requests = service.requests_to("/files/moon.zip");
    ASSERT_EQ(requests.size(), requests_before + 2);
    // The resume asks from the first missing byte: with `kept` bytes on disk the range starts at
    // that count.
    EXPECT_EQ(requests.back().header("Range"), "bytes=" + std::to_string(kept) + "-");
  }
}

TEST_F(DownloadTest, A416RestartsFromByteZeroWithoutRange) {
  // The kept text is 19 bytes long, hence the first request's "bytes=19-".
  keep_partial("not the right bytes");
  service.enqueue("GET", "/files/moon.zip", Answer::bytes(416, ""));
  service.serve("/files/moon.zip", archive);

  auto installed = download(build());
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  auto requests = service.requests_to("/files/moon.zip");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=19-");
  EXPECT_EQ(requests[1].header("Range"), std::nullopt);
}

// A server that answers 416 to everything, also to a request without a Range: the restart from
// byte 0 is tried once, and its 416 ends the download instead of starting over again.
TEST_F(DownloadTest, A416FromByteZeroEndsTheDownload) {
  struct Case {
    const char* name;
    std::optional<std::string> kept;
    std::size_t requests;
  };
  // The fresh case makes one unranged request. The kept case makes a ranged request, then one
  // unranged restart: two in all.
  const std::vector<Case> cases = {{"fresh download", std::nullopt, 1}, {"kept bytes", "some kept bytes", 2}};
  // Every GET gets a 416, including the restart without a Range.
  service.on_get("/files/moon.zip", [](const Recorded&) { return Answer::bytes(416, ""); });
  for (const auto& c : cases) {
    // Removing staging between cases keeps the fresh case from finding the bytes the previous
    // round kept.
    stdfs::remove_all(staging());
    if (c.kept) keep_partial(*c.kept);
    const auto before = service.requests_to("/files/moon.zip").size();
    auto result = download(build());
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), make_error("download_failed", "The download failed (error 416).")) << c.name;
    auto requests = service.requests_to("/files/moon.zip");
    ASSERT_EQ(requests.size() - before, c.requests) << c.name;
    EXPECT_EQ(requests.back().header("Range"), std::nullopt) << c.name;
  }
}

TEST_F(DownloadTest, AWholeAnswerToARangedRequestReplacesTheKeptBytes) {
  // "stale" is 5 bytes, so the request asks for "bytes=5-"; the service ignores the range and
  // answers with the whole archive.
  keep_partial("stale");
  service.serve("/files/moon.zip", archive, RangeFaults{true, std::nullopt});

  auto installed = download(build());
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  auto requests = service.requests_to("/files/moon.zip");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=5-");
}

TEST_F(DownloadTest, ACompleteKeptArchiveSendsNoRequest) {
  // The kept archive already has the build's full size and digest, so it is verified and installed
  // without any request.
  keep_partial(archive);
  auto installed = download(build());
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_TRUE(service.requests_to("/files/moon.zip").empty());
}

TEST_F(DownloadTest, ContentThatDoesNotMatchTheBuildIsCorrupted) {
  struct Case {
    const char* name;
    Build build;
  };
  Build too_small = build();
  too_small.size = archive.size() - 10;
  // Without a digest, only the size check can fail, so this case tests the size limit alone.
  too_small.sha256.reset();
  Build wrong_digest = build();
  wrong_digest.sha256 = sha256_hex("something else");
  Build too_large = build();
  // The body ends one byte before the declared size.
  too_large.size = archive.size() + 1;
  const std::vector<Case> cases = {{"more bytes than the size", too_small},
                                   {"wrong SHA-256", wrong_digest},
                                   {"body shorter than the size", too_large}};
  service.serve("/files/moon.zip", archive);
  for (const auto& c : cases) {
    stdfs::remove_all(staging());
    auto result = download(c.build);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), make_error("corrupted", "The download was damaged. Please try again.")) << c.name;
    EXPECT_FALSE(stdfs::exists(data / "games" / "moon")) << c.name;
  }
}

TEST_F(DownloadTest, StatusesThatEndTheDownload) {
  struct Case {
    int status;
    AppError expected;
    bool session_cleared;
  };
  const std::vector<Case> cases = {
      {401, make_error("session_expired", "Your session has expired. Please sign in again."), true},
      {403, make_error("session_expired", "Your session has expired. Please sign in again."), true},
      {429, make_error("rate_limited", "Too many downloads. Please try again in a while."), false},
      {404, make_error("download_failed", "The download failed (error 404)."), false},
      {500, make_error("download_failed", "The download failed (error 500)."), false},
  };
  for (const auto& c : cases) {
    // Signs in again each round because the 401 and 403 cases clear the stored token.
    sign_in("tok-1");
    service.enqueue("GET", "/files/moon.zip", Answer::text(c.status, "no"));
    auto result = download(build());
    ASSERT_FALSE(result.ok()) << c.status;
    EXPECT_EQ(result.error(), c.expected) << c.status;
    EXPECT_EQ(stored_token().has_value(), !c.session_cleared) << c.status;
  }
}

TEST_F(DownloadTest, TheTokenGoesOnlyToTheServiceOrigin) {
  // A second service on its own port, so its URL has a different origin from the signed-in
  // service.
  TestService elsewhere;
  elsewhere.serve("/moon.zip", archive);
  Build foreign = build();
  foreign.download_url = elsewhere.url("/moon.zip");
  keychain.delete_generic_password(build::identifier, "app_token");  // no token needed off the service

  auto installed = download(foreign);
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  auto request = elsewhere.requests_to("/moon.zip").at(0);
  EXPECT_EQ(request.header("Authorization"), std::nullopt);

  // On the service origin the token is required.
  stdfs::remove_all(staging());
  auto refused = download(build());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::signed_out);
}

TEST_F(DownloadTest, CancelEndsAStalledTransfer) {
  struct Case {
    const char* name;
    Answer answer;
  };
  const std::vector<Case> cases = {{"before the head", Answer::bytes(200, archive).stall()},
                                   {"inside the body", Answer::bytes(200, archive).stall_after(1000)}};
  for (const auto& c : cases) {
    // The job is shared between cases, so the previous round's cancel must be undone.
    job.cancelled = false;
    service.enqueue("GET", "/files/moon.zip", c.answer);
    auto running = start(build());
    ASSERT_TRUE(service.wait_for_stalls(1, 20s)) << c.name;
    cancel();
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready) << c.name;
    auto result = running.get();
    // Released only after the result is in, so the cancel alone is what ended the stalled
    // transfer.
    service.release_stalls();
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), make_error("cancelled", "Download cancelled.")) << c.name;
  }
}

TEST_F(DownloadTest, PauseInsideTheBodyDropsTheConnectionAndResumesWithRange) {
  constexpr std::size_t first_part = 30000;
  service.enqueue("GET", "/files/moon.zip", Answer::bytes(200, archive).stall_after(first_part));
  service.serve("/files/moon.zip", archive);

  auto running = start(build());
  ASSERT_TRUE(service.wait_for_stalls(1, 20s));
  // Waiting until the bytes are on disk pins the later Range start at exactly 30000.
  ASSERT_TRUE(wait_for_kept(first_part));
  pause();
  ASSERT_TRUE(events.wait_for("game-progress", 1, 20s));
  // The pause must reach download.json before resume(), so the test then checks that resume writes
  // it back as false.
  ASSERT_TRUE(wait_for_record_paused(true));
  resume();

  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  auto installed = running.get();
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  auto requests = service.requests_to("/files/moon.zip");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(first_part) + "-");
  // Different client ports show that the paused transfer's connection was closed and a new one
  // opened.
  EXPECT_NE(requests[1].client_port, requests[0].client_port);  // a new connection
  EXPECT_FALSE(read_partial_download(staging())->paused);        // written back before going on

  // "paused" once, then "downloading" with rate 0 before the second request.
  auto events = progress();
  auto paused = std::find_if(events.begin(), events.end(), [](const auto& e) { return e["phase"] == "paused"; });
  ASSERT_NE(paused, events.end());
  EXPECT_EQ((*paused)["downloaded"], first_part);
  ASSERT_NE(paused + 1, events.end());
  EXPECT_EQ((*(paused + 1))["phase"], "downloading");
  EXPECT_EQ((*(paused + 1))["bytes_per_second"], 0);
}

TEST_F(DownloadTest, APausedKeptDownloadStartsPausedAndCancelEndsTheWait) {
  // The first 100 bytes are kept with the paused flag set, so the download waits without making
  // any request until it is resumed or cancelled.
  keep_partial(archive.substr(0, 100), /*paused=*/true);
  service.serve("/files/moon.zip", archive);
  auto running = start(build());
  ASSERT_TRUE(events.wait_for("game-progress", 1, 20s));
  EXPECT_EQ(progress().front()["phase"], "paused");
  cancel();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(running.get().error().code, ErrorCode::cancelled);
  EXPECT_TRUE(service.requests_to("/files/moon.zip").empty());
}

TEST_F(DownloadTest, WhatADownloadHoldsOpenIsClosedOnExec) {
  HeldDownload download(*this);
  ASSERT_TRUE(download.holding);

  std::vector<std::string> connections, files, inherited;
  // The trailing slash keeps a sibling folder whose name merely starts with "games" from matching
  // the prefix.
  const std::string games_folder = stdfs::canonical(data / "games").string() + "/";
  for (const auto& [fd, target] : descriptors_of("self")) {
    // The download's connection is recognised by its peer port matching the service's port; any
    // other descriptor outside the games folder is ignored.
    const bool connection = peer_port(fd) == service.port();
    if (!connection && !target.starts_with(games_folder)) continue;
    (connection ? connections : files).push_back(target);
    // A descriptor without FD_CLOEXEC would survive an exec into a started program.
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) inherited.push_back(target);
  }
  EXPECT_FALSE(connections.empty()) << "the download's connection is among them";
  // Inside the games folder the download holds only the kept archive open.
  EXPECT_EQ(files, std::vector<std::string>{stdfs::canonical(kept_archive()).string()});
  EXPECT_EQ(inherited, std::vector<std::string>{});
}

TEST_F(DownloadTest, ProgramsStartedDuringADownloadHoldOnlyTheStandardStreams) {
  HeldDownload download(*this);
  ASSERT_TRUE(download.holding);
  // What a library may leave open across exec.
  UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable.is_open());

  // The program writes its process id to `ready` and waits for `go` (a while at most), so that its
  // descriptors are read from outside: a listing from inside would list its own. It replaces
  // itself with a shell because the shell running a script holds the script open.
  const stdfs::path holder = root / "holder", ready = root / "ready", go = root / "go";
  // The process id is written to a ".part" file and renamed into place, so `ready` never appears
  // half written. The wait gives up after 3000 × 10 ms, about 30 s.
  write(holder,
        "#!/bin/sh\n"
        "exec /bin/sh -c 'echo $$ > \"$1.part\" && mv \"$1.part\" \"$1\"; n=0; "
        "while [ ! -e \"$2\" ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n + 1)); done' holder '" +
            ready.string() + "' '" + go.string() + "'\n");
  // owner_all includes execute permission, so the script can be started directly.
  stdfs::permissions(holder, stdfs::perms::owner_all);

  // A started game is expected to inherit only this process's descriptors 0, 1 and 2; resize drops
  // every later entry, including the listing's own.
  std::vector<std::string> own_streams = described(descriptors_of("self"));
  own_streams.resize(3);
  const std::vector<std::string> silenced = {"0 /dev/null", "1 /dev/null", "2 /dev/null"};
  struct Case {
    const char* name;
    std::function<std::string()> start;  // the failure's text, "" once started
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a game", [&] {
         auto started = platform::SystemSpawner().start({holder.string(), {}, root});
         return started ? std::string() : started.error();
       }, own_streams},
      {"the opener", [&] {
         auto opened = platform::SystemOpener(holder.string()).open("https://pellaro.test/");
         return opened ? std::string() : opened.error();
       }, silenced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(ready);
    stdfs::remove(go);
    auto started = std::async(std::launch::async, c.start);  // the opener waits for its program
    ASSERT_TRUE(eventually([&] { return stdfs::exists(ready); }));
    std::string process = read(ready);
    // Drops the newline that echo writes after the process id.
    process.pop_back();  // the line's end
    // Read while the program is still waiting for `go`, so its descriptors are still in place.
    const auto held = descriptors_of(process);
    write(go, "");
    // An empty string means the start succeeded.
    EXPECT_EQ(started.get(), "");
    EXPECT_EQ(described(held), c.expected);
  }
}

TEST_F(DownloadTest, MisconfiguredBuildsAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string executable;
    std::string url;
  };
  // An empty executable, an absolute path, paths that leave or step around the game folder, and a
  // URL that cannot be parsed.
  const std::vector<Case> cases = {
      {"", "/files/moon.zip"},       {"/run.sh", "/files/moon.zip"}, {"../run.sh", "/files/moon.zip"},
      {"a/../run.sh", "/files/moon.zip"}, {"./run.sh", "/files/moon.zip"}, {"run.sh", "http://[bad"},
  };
  for (const auto& c : cases) {
    Build wrong = build();
    wrong.executable = c.executable;
    wrong.download_url = c.url;
    auto result = download(wrong);
    ASSERT_FALSE(result.ok()) << c.executable << " " << c.url;
    EXPECT_EQ(result.error(), make_error("bad_build", "This build is misconfigured on Pellaro."));
  }
  // No request reached the service for any of the six builds.
  EXPECT_TRUE(service.requests().empty());
}

TEST(DigestMatches, ComparesTrimmedHexIgnoringCase) {
  Sha256 state;
  state.update("abc");
  std::string hex = state.hex_digest();
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An absent digest means there is nothing to check, so it matches.
  EXPECT_TRUE(digest_matches(std::nullopt, state));
  EXPECT_TRUE(digest_matches(hex, state));
  // Surrounding whitespace is trimmed and upper-case hex is accepted.
  EXPECT_TRUE(digest_matches("  " + upper + "\n", state));
  EXPECT_FALSE(digest_matches(hex.substr(1), state));
  // Same length as the real digest but with a different last character, so it must not match.
  EXPECT_FALSE(digest_matches(hex.substr(1) + "0", state));
  EXPECT_FALSE(digest_matches("", state));
}

}  // namespace
}  // namespace pellaro::testing
