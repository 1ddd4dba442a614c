#include "games/progress.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "games/library.h"
#include "lib/context.h"
#include "lib/task_runner.h"
#include "platform/paths.h"
#include "platform/processes_linux.h"
#include "platform/shell/headless.h"
#include "platform/spawn_linux.h"

namespace pellaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::RecordingEventSink;

// A recheck period no test lives to see: a wait that ends under it was ended by a wake-up.
constexpr std::chrono::milliseconds never = std::chrono::hours(10);
// How long a test lets a wait take before it calls the wait stuck (far above any real delay).
constexpr auto stuck_after = 20s;

// Runs `wait` on its own thread. If it is still running after `stuck_after` the test fails and
// the thread is left behind, holding its own references, so that the failure is reported
// instead of hanging.
class BackgroundWait {
 public:
  explicit BackgroundWait(std::function<Result<void>()> wait) {
    auto promise = std::make_shared<std::promise<Result<void>>>();
    outcome_ = promise->get_future();
    thread_ = std::thread([promise, wait = std::move(wait)] { promise->set_value(wait()); });
  }
  ~BackgroundWait() {
    if (thread_.joinable()) thread_.detach();
  }

  // The wait's outcome, or nothing when it is stuck.
  std::optional<Result<void>> outcome() {
    if (outcome_.wait_for(stuck_after) != std::future_status::ready) return std::nullopt;
    thread_.join();
    return outcome_.get();
  }

 private:
  std::future<Result<void>> outcome_;
  std::thread thread_;
};

TEST(GameProgress, EveryPhaseIsSentAsCompactJsonInMemberOrder) {
  RecordingEventSink events;
  AppContext context;
  context.events = &events;
  struct Case {
    GamePhase phase;
    std::optional<std::uint64_t> total;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {GamePhase::checking, 10,
       R"({"slug":"puzzle","phase":"checking","downloaded":7,"total":10,"bytes_per_second":3})"},
      {GamePhase::downloading, std::nullopt,
       R"({"slug":"puzzle","phase":"downloading","downloaded":7,"total":null,"bytes_per_second":3})"},
      {GamePhase::paused, 10,
       R"({"slug":"puzzle","phase":"paused","downloaded":7,"total":10,"bytes_per_second":3})"},
      {GamePhase::verifying, 18446744073709551615ULL,
       R"({"slug":"puzzle","phase":"verifying","downloaded":7,"total":18446744073709551615,"bytes_per_second":3})"},
      {GamePhase::waiting_for_game, 10,
       R"({"slug":"puzzle","phase":"waiting_for_game","downloaded":7,"total":10,"bytes_per_second":3})"},
      {GamePhase::installing, 0,
       R"({"slug":"puzzle","phase":"installing","downloaded":7,"total":0,"bytes_per_second":3})"},
  };
  for (const auto& c : cases) emit_game_progress(context, "puzzle", c.phase, 7, c.total, 3);

  const auto sent = events.events();
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sent[i].name, "game-progress");
    EXPECT_EQ(sent[i].payload_json, cases[i].payload);
  }
}

// Progress is advisory: neither a missing sink nor one that throws turns into a failure of the
// download that reports it.
TEST(GameProgress, NeverFailsItsCaller) {
  struct ThrowingSink final : platform::EventSink {
    int attempts = 0;
    void emit(std::string_view, std::string) override {
      ++attempts;
      throw std::bad_alloc();
    }
  };
  AppContext without_sink;
  EXPECT_NO_THROW(emit_game_progress(without_sink, "puzzle", GamePhase::downloading, 1, 2, 3));

  ThrowingSink throwing;
  AppContext with_throwing_sink;
  with_throwing_sink.events = &throwing;
  EXPECT_NO_THROW(emit_game_progress(with_throwing_sink, "puzzle", GamePhase::downloading, 1, 2, 3));
  EXPECT_EQ(throwing.attempts, 1);
}

TEST(CancelledError, IsCodeCancelledWithItsSentence) {
  EXPECT_EQ(cancelled_error(), make_error("cancelled", "Download cancelled."));
}

TEST(WaitWhilePaused, AnswersAtOnceUnlessPaused) {
  struct Case {
    bool cancelled, paused;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {false, false, std::nullopt},
      {true, false, "cancelled"},
      {true, true, "cancelled"},  // cancel wins over pause
  };
  for (const auto& c : cases) {
    GameJob job;
    job.cancelled = c.cancelled;
    job.paused = c.paused;
    // With a recheck that never comes, only an answer without waiting can end this.
    BackgroundWait wait([&job] { return wait_while_paused(job, never); });
    auto outcome = wait.outcome();
    ASSERT_TRUE(outcome.has_value()) << "the wait did not answer";
    EXPECT_EQ(outcome->ok(), !c.code);
    if (c.code) {
      EXPECT_EQ(outcome->error(), cancelled_error());
    }
  }
}

// The job's commands end a paused wait by their wake-up: the recheck period is hours long.
TEST(WaitWhilePaused, ResumeAndCancelEndThePausedWaitByTheirWakeUp) {
  platform::FixedDataDir data_dir(fs::temp_directory_path() / "pellaro-progress-unused");
  struct Case {
    const char* name;
    std::function<void(AppContext&, Library&)> command;
    std::optional<AppError> error;
  };
  const std::vector<Case> cases = {
      {"resume", [](AppContext&, Library& library) { resume_game(library, "puzzle"); }, std::nullopt},
      {"cancel",
       [](AppContext& context, Library& library) { (void)cancel_game(context, library, "puzzle"); },
       cancelled_error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Library library;
    AppContext context;
    context.data_dir = &data_dir;
    context.library = &library;
    auto job = library.try_register_job("puzzle");
    pause_game(library, "puzzle");

    BackgroundWait wait([job] { return wait_while_paused(*job, never); });
    std::this_thread::sleep_for(50ms);  // lets the wait begin; the outcome holds either way
    c.command(context, library);
    auto outcome = wait.outcome();
    ASSERT_TRUE(outcome.has_value()) << "the wake-up did not end the wait";
    EXPECT_EQ(outcome->ok(), !c.error);
    if (c.error) {
      EXPECT_EQ(outcome->error(), *c.error);
    }
  }
}

TEST(WaitWhilePaused, LooksAgainAfterTheRecheckPeriodWithoutAWakeUp) {
  auto job = std::make_shared<GameJob>();
  job->paused = true;
  BackgroundWait wait([job] { return wait_while_paused(*job, 1ms); });
  std::this_thread::sleep_for(20ms);
  job->paused = false;  // no wake-up: only the recheck can notice this
  auto outcome = wait.outcome();
  ASSERT_TRUE(outcome.has_value()) << "the wait never looked again";
  EXPECT_TRUE(outcome->ok());
}

// A game folder under a temporary data folder, with a copy of /bin/sleep inside it so that a
// running "game" has its executable in the folder.
class WaitUntilGameClosedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pellaro-wait-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = root_ / "games" / "puzzle";
    context_.events = &events_;
    context_.processes = &processes_;
    context_.library = &library_;
    context_.data_dir = &data_dir_;
    job_ = library_.try_register_job("puzzle");
  }
  void TearDown() override {
    if (game_pid_ > 0) ::kill(game_pid_, SIGKILL);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void start_game() {
    fs::create_directories(folder_ / "bin");
    fs::copy_file("/bin/sleep", folder_ / "bin" / "puzzle");
    platform::SystemSpawner spawner;
    auto started = spawner.start({(folder_ / "bin" / "puzzle").string(), {"600"}, folder_});
    ASSERT_TRUE(started.ok()) << started.error();
    game_pid_ = static_cast<pid_t>(*started);
    ASSERT_TRUE(is_running()) << "the game did not show in the process list";
  }

  bool is_running() {
    for (const auto& path : processes_.executable_paths())
      if (path.starts_with(folder_.string() + "/")) return true;
    return false;
  }

  std::vector<RecordingEventSink::Event> progress_events() { return events_.events(); }

  static constexpr const char* waiting_payload =
      R"({"slug":"puzzle","phase":"waiting_for_game","downloaded":42,"total":42,"bytes_per_second":0})";

  fs::path root_, folder_;
  RecordingEventSink events_;
  platform::ProcFsProcessList processes_;
  platform::FixedDataDir data_dir_{fs::temp_directory_path()};
  Library library_;
  AppContext context_;
  std::shared_ptr<GameJob> job_;
  pid_t game_pid_ = -1;
};

TEST_F(WaitUntilGameClosedTest, AnswersAtOnceWhenNothingRunsFromTheFolder) {
  for (bool folder_exists : {false, true}) {
    SCOPED_TRACE(folder_exists ? "folder without a running game" : "no folder");
    if (folder_exists) fs::create_directories(folder_);
    job_->installing = false;
    BackgroundWait wait([&] { return wait_until_game_closed(context_, "puzzle", *job_, folder_, 42, never); });
    auto outcome = wait.outcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->ok());
    EXPECT_TRUE(job_->is_installing()) << "installing stays set for the rest of the job";
  }
  EXPECT_TRUE(progress_events().empty());
}

TEST_F(WaitUntilGameClosedTest, CancelEndsTheWaitForARunningGame) {
  start_game();
  auto job = job_;
  BackgroundWait wait([this, job] { return wait_until_game_closed(context_, "puzzle", *job, folder_, 42, never); });
  ASSERT_TRUE(events_.wait_for("game-progress", 1, stuck_after));
  EXPECT_FALSE(job_->is_installing()) << "the game may start again while the wait sleeps";
  ASSERT_TRUE(cancel_game(context_, library_, "puzzle").ok());

  auto outcome = wait.outcome();
  ASSERT_TRUE(outcome.has_value()) << "the cancel did not end the wait";
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error(), cancelled_error());
  // The cancel is seen right after the first report or, when it woke the sleep, after the report
  // of one more pass.
  const auto sent = progress_events();
  ASSERT_GE(sent.size(), 1u);
  ASSERT_LE(sent.size(), 2u);
  for (const auto& event : sent) EXPECT_EQ(event.payload_json, waiting_payload);
}

TEST_F(WaitUntilGameClosedTest, ReportsEveryPassUntilTheGameCloses) {
  start_game();
  auto job = job_;
  BackgroundWait wait([this, job] { return wait_until_game_closed(context_, "puzzle", *job, folder_, 42, 5ms); });
  ASSERT_TRUE(events_.wait_for("game-progress", 3, stuck_after));
  ASSERT_EQ(::kill(game_pid_, SIGTERM), 0);

  auto outcome = wait.outcome();
  ASSERT_TRUE(outcome.has_value()) << "the wait did not notice the game closing";
  EXPECT_TRUE(outcome->ok());
  EXPECT_TRUE(job_->is_installing());
  const auto sent = progress_events();
  ASSERT_GE(sent.size(), 3u);
  for (const auto& event : sent) EXPECT_EQ(event.payload_json, waiting_payload);
}

}  // namespace
}  // namespace pellaro
