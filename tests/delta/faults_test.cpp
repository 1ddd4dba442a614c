#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "delta/engine.h"
#include "delta_fixture.h"
#include "games/launch.h"

namespace pellaro::testing {
namespace {

using namespace std::chrono_literals;
using zip_writer::Entry;
using zip_writer::unix_file;
using zip_writer::unix_link;


std::vector<Entry> ten_files() {
  std::vector<Entry> entries = {unix_file("run.sh", script, 0755)};
  for (int i = 1; i < 10; ++i) entries.push_back(unix_file("f" + std::to_string(i), "file " + std::to_string(i)));
  return entries;
}

std::string range_text(std::uint64_t first, std::uint64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

// Where the writer put a directory: it starts after the last entry's data and ends where the
// ZIP64 end record (or the end record) begins.
std::uint64_t directory_offset(const std::string& archive) {
  std::uint64_t offset = 0;
  for (const auto& [name, range] : entry_ranges(archive)) offset = std::max(offset, range.second);
  return offset;
}

TEST_F(DeltaTest, ReadsTheDirectoryWithAtMostThreeRequests) {
  const std::string comment(65535, 'c');
  const auto plain = zip_writer::make_zip(ten_files());
  const auto zip64 = zip_writer::make_zip(ten_files(), {.zip64_end = true});
  const auto long_comment = zip_writer::make_zip(ten_files(), {.comment = comment});
  // The locator must stay in the tail for the end record to be followed; a comment this long
  // leaves the ZIP64 end record just before it.
  const std::string zip64_comment(65500, 'c');
  const auto zip64_long_comment = zip_writer::make_zip(ten_files(), {.zip64_end = true, .comment = zip64_comment});
  const auto junk_after = plain + std::string(300, 'j');
  const std::string unreadable = error_json("verify_unavailable", "This game's files can't be checked right now. Please try again later.");

  const auto end_record = [&](const std::string& archive) { return archive.size() - 22 - comment.size(); };
  const std::uint64_t zip64_record = zip64_long_comment.rfind(std::string("PK\x06\x06", 4));
  struct Case {
    const char* name;
    std::string archive;
    std::vector<std::string> ranges;  // after the tail
    std::string answer;
  };
  std::string fake_end = zip_writer::make_zip(ten_files(), {.comment = std::string("PK\x05\x06", 4) + std::string(30, '\0')});
  std::string damaged_seventh = plain, damaged_first = plain;
  damaged_seventh[directory_offset(plain) + 6 * 46 + 6 + 5 * 2 + 1] = 'X';  // names: run.sh, f1 … f5
  damaged_first[directory_offset(plain) + 1] = 'X';
  const std::vector<Case> cases = {
      {"a small archive", plain, {}, R"({"checked":10,"repaired":0})"},
      {"a ZIP64 end record inside the tail", zip64, {}, R"({"checked":10,"repaired":0})"},
      {"bytes after the end record", junk_after, {}, R"({"checked":10,"repaired":0})"},
      {"a comment of 65535 bytes", long_comment,
       {range_text(directory_offset(long_comment), end_record(long_comment) - 1)},
       R"({"checked":10,"repaired":0})"},
      {"a ZIP64 end record before the tail", zip64_long_comment,
       {range_text(zip64_record, zip64_record + 55), range_text(directory_offset(zip64_long_comment), zip64_record - 1)},
       R"({"checked":10,"repaired":0})"},
      {"a fake end record in the comment", fake_end, {}, unreadable},
      {"a damaged seventh record", damaged_seventh, {}, R"({"checked":6,"repaired":0})"},
      {"a damaged first record", damaged_first, {}, unreadable},
  };
  install_first(plain);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.archive, "1.0");
    const auto before = ranges_since_first().size();
    auto answer = verify();
    EXPECT_EQ(answer.json, c.answer);
    auto ranges = ranges_since_first();
    std::vector<std::string> expected = {tail_range};
    expected.insert(expected.end(), c.ranges.begin(), c.ranges.end());
    EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<std::ptrdiff_t>(before), ranges.end()), expected);
    // Put back whatever a shorter directory took away.
    offer(plain, "1.0");
    ASSERT_TRUE(verify().ok);
    first_requests = service.requests_to(archive_path).size();
  }
}

// Build 2 changes the early file and the two late ones around 300 KiB that stay the same.
std::string build_one() {
  return zip_writer::make_zip({unix_file("run.sh", script, 0755), unix_file("a", "a one"),
                               unix_file("big", noise(300 * 1024), 0644, 0), unix_file("b", "b one"),
                               unix_file("c", noise(20000), 0644, 0)});
}
std::string build_two() {
  return zip_writer::make_zip({unix_file("run.sh", script, 0755), unix_file("a", "a two"),
                               unix_file("big", noise(300 * 1024), 0644, 0), unix_file("b", "b two"),
                               unix_file("c", noise(20000, 7), 0644, 0)});
}

// Answers the archive honestly, except the `nth` request after the tail, which gets `fault`.
void serve_with_fault(TestService& service, const std::string& archive, int nth,
                      std::function<Answer(const Recorded&)> fault) {
  auto count = std::make_shared<std::atomic<int>>(0);
  service.on_get(std::string(archive_path), [=](const Recorded& request) {
    if (request.header("Range") != tail_range && ++*count == nth) return fault(request);
    return ranged(request, archive);
  });
}

TEST_F(DeltaTest, AnswersToAGroupRequest) {
  struct Case {
    const char* name;
    Answer answer;
    std::string install;  // the answer of game_install
    std::string verify;   // of game_verify
  };
  const std::vector<Case> cases = {
      {"whole archive", Answer::bytes(200, build_two()), "", error_json("verify_unavailable", "This game's files can't be checked right now. Please try again later.")},
      {"too many requests", Answer::text(429, "slow down"),
       error_json("rate_limited", "Too many downloads. Please try again in a while."),
       error_json("rate_limited", "Too many downloads. Please try again in a while.")},
      {"service failure", Answer::text(503, "down"), error_json("download_failed", "The download failed (error 503)."),
       error_json("download_failed", "The download failed (error 503).")},
  };
  install_first(build_one());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(build_one(), "1.0");
    ASSERT_TRUE(install().ok);  // back to the first build, file by file
    offer(build_two(), "2.0", false);
    serve_with_fault(service, build_two(), 1, [&](const Recorded&) { return c.answer; });
    EXPECT_EQ(verify().json, c.verify);
    serve_with_fault(service, build_two(), 1, [&](const Recorded&) { return c.answer; });
    auto installed = install();
    if (c.install.empty()) {
      // The same call downloaded the archive whole instead.
      EXPECT_TRUE(installed.ok) << installed.json;
      EXPECT_EQ(snapshot(game_folder()), fresh(build_two(), ""));
      EXPECT_EQ(ranges_since_first().back(), "<none>");
    } else {
      EXPECT_EQ(installed.json, c.install);
      EXPECT_EQ(read_installed_games(context)->at("moon").version, "1.0");
    }
  }
}

TEST_F(DeltaTest, ARefusedTokenOnAGroupEndsTheSession) {
  install_first(build_one());
  offer(build_two(), "2.0", false);
  serve_with_fault(service, build_two(), 1, [](const Recorded&) { return Answer::text(401, "no"); });
  EXPECT_EQ(install().json, error_json("session_expired", "Your session has expired. Please sign in again."));
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_TRUE(stdfs::exists(patch_folder()));  // kept for the next run
  for (const auto& request : service.requests_to(archive_path))
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
}

// The late group (b and c) ends before c is whole, whether the connection breaks off or the
// answer ends cleanly with fewer bytes than asked for: the run fails after that one request,
// keeps b staged, and the next run asks for c alone.
TEST_F(DeltaTest, AGroupAnswerThatEndsEarlyKeepsWhatArrivedForTheNextRun) {
  install_first(build_one());
  const auto next = build_two();
  auto ranges = entry_ranges(next);
  const std::size_t b_length = ranges["b"].second - ranges["b"].first;
  struct Case {
    const char* name;
    std::function<Answer(Answer)> shorten;
  };
  const auto ending_after = [](std::size_t bytes) {
    return [bytes](Answer honest) {
      honest.body.resize(bytes);
      return honest;
    };
  };
  const std::vector<Case> cases = {
      {"cut inside c", [&](Answer honest) { return std::move(honest).cut_after(b_length + 100); }},
      {"ending cleanly inside c's data", ending_after(b_length + 100)},
      {"ending cleanly inside c's local header", ending_after(b_length + 10)},
      {"ending cleanly after b", ending_after(b_length)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(build_one(), "1.0");
    ASSERT_TRUE(install().ok);  // back to the first build
    offer(next, "2.0", false);
    serve_with_fault(service, next, 2, [&](const Recorded& request) { return c.shorten(ranged(request, next)); });
    auto before = ranges_since_first().size();
    EXPECT_EQ(install().json, error_json("download_failed", "The connection was interrupted. Please try again."));
    auto asked = ranges_since_first();
    EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end()),
              (std::vector<std::string>{tail_range, range_text(ranges["a"].first, ranges["a"].second - 1),
                                        range_text(ranges["b"].first, ranges["c"].second - 1)}));
    EXPECT_EQ(read(patch_folder() / "b"), "b two");
    EXPECT_EQ(read(game_folder() / "b"), "b one");  // nothing moved yet
    for (const auto& event : progress()) {
      if (event["phase"] == "downloading") {
        EXPECT_LE(event["downloaded"], event["total"]) << event.dump();
      }
    }

    service.serve(std::string(archive_path), next);
    before = ranges_since_first().size();
    auto answer = install();
    ASSERT_TRUE(answer.ok) << answer.json;
    // Only c is asked for again: a and b are reused from the staging folder.
    asked = ranges_since_first();
    EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end()),
              (std::vector<std::string>{tail_range, range_text(ranges["c"].first, ranges["c"].second - 1)}));
    EXPECT_EQ(snapshot(game_folder()), fresh(next, ""));
  }
}

TEST_F(DeltaTest, APauseInsideAFileAsksForItAgainFromItsLocalHeader) {
  install_first(build_one());
  const auto next = build_two();
  auto ranges = entry_ranges(next);
  offer(next, "2.0", false);
  serve_with_fault(service, next, 2, [&](const Recorded& request) {
    return ranged(request, next).stall_after(ranges["b"].second - ranges["b"].first + 5000);
  });
  GameJob job;
  auto running = std::async(std::launch::async, [&] {
    return delta_update(context, library.throttle, "moon", offered(), job, false);
  });
  ASSERT_TRUE(service.wait_for_stalls(1, 20s));
  // b has arrived whole before the pause, so that the pause falls inside c (the flags are looked
  // at between blocks, after the block that completes b has been handled to its end).
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       read(patch_folder() / "b") != "b two" && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  job.paused = true;
  job.notify.wake();
  // Within a tick the connection is dropped and the pass waits in the pause.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    auto events = progress();
    if (!events.empty() && events.back()["phase"] == "paused") break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(progress().back()["phase"], "paused");
  service.release_stalls();
  job.paused = false;
  job.notify.wake();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  auto outcome = running.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->repaired, 3u);
  EXPECT_EQ(ranges_since_first(),
            (std::vector<std::string>{tail_range, range_text(ranges["a"].first, ranges["a"].second - 1),
                                      range_text(ranges["b"].first, ranges["c"].second - 1),
                                      range_text(ranges["c"].first, ranges["c"].second - 1)}));
  EXPECT_EQ(snapshot(game_folder()), fresh(next, ""));
}

// An update trusts the files its stored manifest lists without reading them. A run that stops
// among its moves (here b's staged copy is gone when its turn comes, after a's move) must leave
// no entry that describes a file it has already replaced: when the service goes back to the
// first build, the moved a, of the same size as before, is checked by content and put back.
TEST_F(DeltaTest, ARunStoppedAmongTheMovesLeavesNoEntryForAReplacedFile) {
  install_first(build_one());
  offer(build_two(), "2.0");
  processes.set({(game_folder() / "run.sh").string()});  // the moves wait until the game ends
  GameJob job;
  auto running = std::async(std::launch::async, [&] {
    return delta_update(context, library.throttle, "moon", offered(), job, false);
  });
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    auto events = progress();
    if (!events.empty() && events.back()["phase"] == "waiting_for_game") break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(progress().back()["phase"], "waiting_for_game");
  stdfs::remove(patch_folder() / "b");
  processes.set({});
  job.notify.wake();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  auto outcome = running.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, ErrorCode::io);
  EXPECT_EQ(read(game_folder() / "a"), "a two");
  EXPECT_EQ(read(game_folder() / "b"), "b one");

  auto manifest = read_manifest(context, "moon");
  ASSERT_TRUE(manifest);
  for (const auto& [rel, pair] : manifest->files) {
    const std::string content = read(game_folder() / rel);
    EXPECT_EQ(pair, (std::pair{std::uint64_t{content.size()}, zip_writer::crc_of(content)})) << rel;
  }

  offer(build_one(), "1.0");
  auto back = install();
  ASSERT_TRUE(back.ok) << back.json;
  EXPECT_EQ(read(game_folder() / "a"), "a one");
  EXPECT_TRUE(snapshot(game_folder()) == fresh(build_one(), "")) << "the folder is not the first build's";
}

TEST_F(DeltaTest, CancelEndsTheCheckAndAStalledGroup) {
  install_first(build_one());
  offer(build_two(), "2.0", false);
  service.serve(std::string(archive_path), build_two());

  GameJob cancelled_early;
  cancelled_early.cancelled = true;
  auto checked = delta_update(context, library.throttle, "moon", offered(), cancelled_early, true);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), make_error("cancelled", "Download cancelled."));
  EXPECT_TRUE(stdfs::exists(patch_folder()));

  const auto before = snapshot(game_folder());
  serve_with_fault(service, build_two(), 1, [](const Recorded&) { return Answer::text(206, "").stall(); });
  auto call = shell.invoke("game_verify", R"({"slug":"moon"})");
  ASSERT_TRUE(service.wait_for_stalls(1, 20s));
  EXPECT_EQ(install().json, error_json("busy", "This game is already being installed."));
  EXPECT_EQ(run("game_cancel", R"({"slug":"moon"})"), (Reply{true, "null"}));
  auto answer = shell.wait_answer(call, 20s);
  service.release_stalls();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Reply{false, error_json("cancelled", "Download cancelled.")}));
  EXPECT_FALSE(stdfs::exists(patch_folder()));
  EXPECT_EQ(library.find_job("moon"), nullptr);
  EXPECT_EQ(snapshot(game_folder()), before);
}

// The directory places c's local header past the directory itself, so c's range ends before it
// starts: no run could fetch it. The update leaves the archive to the full download, whose
// unpacking then finds no local header there; the game stays as it was.
TEST_F(DeltaTest, AnEntryWhoseLocalHeaderLiesPastTheDirectoryIsLeftToTheFullDownload) {
  install_first(build_one());
  auto next = build_two();
  const std::uint64_t directory = directory_offset(next);
  const std::size_t c_record = next.rfind(std::string("PK\x01\x02", 4));  // the last record, c's
  std::string offset;
  zip_writer::put32(offset, static_cast<std::uint32_t>(directory + 1));
  next.replace(c_record + 42, 4, offset);
  offer(next, "2.0");
  EXPECT_EQ(verify().json, error_json("verify_unavailable", "This game's files can't be checked right now. Please try again later."));
  EXPECT_EQ(install().json,
            error_json("corrupted", "The download is not a valid game archive: the local header's signature is wrong"));
  EXPECT_EQ(ranges_since_first(), (std::vector<std::string>{tail_range, tail_range, "<none>"}));
  EXPECT_EQ(read(game_folder() / "c"), noise(20000));
}

// Records that overlap: two that name one local header, or one whose data holds the next one's
// local header. An entry's range would end where another's begins, inside its data, so it could
// not be fetched; the directory is not read file by file and the install downloads the archive
// whole instead, which unpacks every entry as a first install of that archive does.
TEST_F(DeltaTest, OverlappingRecordsSendTheInstallToTheArchive) {
  Entry copy = unix_file("d", "");
  copy.data_of = 4;  // c's
  Entry pack = unix_file("pack", "");
  pack.holds_next = true;
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string path;  // an entry that the overlap hides from a file-by-file reading
    std::string content;
  };
  const std::vector<Case> cases = {
      {"two records of one local header",
       {unix_file("run.sh", script, 0755), unix_file("a", "a two"), unix_file("big", noise(300 * 1024), 0644, 0),
        unix_file("b", "b two"), unix_file("c", noise(20000, 7), 0644, 0), copy},
       "d", noise(20000, 7)},
      {"a record's data holds the next local header",
       {unix_file("run.sh", script, 0755), unix_file("a", "a two"), unix_file("big", noise(300 * 1024), 0644, 0),
        pack, unix_file("inner", noise(20000, 9)), unix_file("b", "b two")},
       "inner", noise(20000, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_first(build_one());
    const auto next = zip_writer::make_zip(c.entries);
    offer(next, "2.0");
    EXPECT_EQ(verify().json, error_json("verify_unavailable", "This game's files can't be checked right now. Please try again later."));
    auto answer = install();
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(ranges_since_first(), (std::vector<std::string>{tail_range, tail_range, "<none>"}));
    EXPECT_EQ(read(game_folder() / c.path), c.content);
    EXPECT_EQ(snapshot(game_folder()), fresh(next, ""));
  }
}

TEST_F(DeltaTest, AnUnknownCompressionCannotBeVerified) {
  install_first(build_one());
  Entry odd = unix_file("a", "a two");
  odd.method = 12;
  offer(zip_writer::make_zip({unix_file("run.sh", script, 0755), odd}), "2.0");
  EXPECT_EQ(verify().json, error_json("verify_unavailable", "This game's files can't be checked right now. Please try again later."));
  EXPECT_EQ(read(game_folder() / "a"), "a one");
}

TEST_F(DeltaTest, VerifyNeedsACatalogueBuildAnInstallationAndNoOtherJob) {
  EXPECT_EQ(verify().json, error_json("not_available", "This game isn't available for your computer right now."));
  offer(build_one(), "1.0");
  EXPECT_EQ(verify().json, error_json("not_installed", "This game isn't installed."));
}

// A removal that ends while a verification reads the installed records must stay a removal: the
// verification holds the game from before that read, so the removal answers busy and the game
// stays whole (it must never come back after the user removed it). The records are a pipe here
// for the verification's read, so the test decides when that read ends.
TEST_F(DeltaTest, AnUninstallWhileVerifyReadsTheRecordsCannotBringTheGameBack) {
  install_first(build_one());
  const stdfs::path records = data / "installed.json";
  const stdfs::path kept = root / "installed.json";
  const stdfs::path pipe = root / "records.pipe";
  const std::string content = read(records);
  stdfs::rename(records, kept);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  stdfs::create_hard_link(pipe, records);
  // Ends the verification's read on every path, a failed check included, so that nothing hangs:
  // the real records go back first, then the pipe gets a writer that leaves at once.
  struct Release {
    const stdfs::path& kept;
    const stdfs::path& records;
    const stdfs::path& pipe;
    int writer = -1;
    ~Release() {
      if (stdfs::exists(kept)) stdfs::rename(kept, records);
      if (writer < 0) writer = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
  } release{kept, records, pipe};

  auto call = shell.invoke("game_verify", R"({"slug":"moon"})");
  // A writer can open the pipe without waiting once the verification has it open for reading.
  ASSERT_TRUE(eventually([&] {
    release.writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return release.writer >= 0;
  }));
  stdfs::rename(kept, records);
  auto removed = game_uninstall(context, library, "moon");
  ASSERT_EQ(::write(release.writer, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(release.writer);
  release.writer = -1;
  auto verified = shell.wait_answer(call, 20s);
  ASSERT_TRUE(verified);

  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), make_error("busy", "Wait for the installation to finish."));
  EXPECT_TRUE(verified->ok) << verified->json;
  EXPECT_EQ(read(game_folder() / "run.sh"), script);
  EXPECT_NE(read(data / "installed.json").find("\"moon\""), std::string::npos);
}

}  // namespace
}  // namespace pellaro::testing
