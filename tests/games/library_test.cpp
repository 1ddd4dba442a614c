/*
 * Checks the per-game job table and the game_pause, game_resume and game_cancel commands, which
 * the fixture's headless shell runs. Registration is tested for replacement, for racing and for
 * how long a scoped JobRegistration lasts. The commands are tested for the flags they set on a
 * registered job, for advancing the job's notify ticket to wake waiters, and for what cancel
 * deletes when no job is registered.
 */
#include "games/library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "library_fixture.h"

namespace pellaro::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Each command below answers ok with the JSON literal null, even when the slug matches nothing.
const Reply null_answer{true, "null"};

TEST(JobTableTest, RegisterReplacesAndReturnsThePreviousJob) {
  JobMap jobs;
  auto first = std::make_shared<GameJob>();
  auto second = std::make_shared<GameJob>();
  // register_job overwrites the entry and returns the job it displaced, so the first call gets
  // nullptr. unregister_job returns the removed job, or nullptr once the slug is gone.
  EXPECT_EQ(register_job(jobs, "moon", first), nullptr);
  EXPECT_EQ(register_job(jobs, "moon", second), first);
  EXPECT_EQ(jobs.at("moon"), second);
  EXPECT_EQ(unregister_job(jobs, "moon"), second);
  EXPECT_EQ(unregister_job(jobs, "moon"), nullptr);
  EXPECT_TRUE(jobs.empty());
}

// Sixteen threads race on one slug, and exactly one try_register_job must succeed, so the check
// and the insert act as a single step.
TEST(JobTableTest, OnlyOneOfManyRacingRegistrationsWins) {
  Library library;
  std::vector<std::thread> threads;
  std::atomic<int> winners{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      if (library.try_register_job("moon")) ++winners;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners, 1);
}

TEST(JobTableTest, RegistrationLastsForItsScopeAndABusyOneLeavesTheRunningJob) {
  Library library;
  {
    JobRegistration running(library, "moon");
    ASSERT_TRUE(running);
    EXPECT_FALSE(running.job()->is_cancelled() || running.job()->is_paused() || running.job()->is_installing());
    {
      // A second registration for a held slug converts to false, and its destruction must not
      // unregister the running job.
      JobRegistration second(library, "moon");
      EXPECT_FALSE(second);
    }
    EXPECT_EQ(library.find_job("moon"), running.job()) << "the refused registration removed nothing";
  }
  // Leaving the running registration's scope removes the entry.
  EXPECT_EQ(library.find_job("moon"), nullptr);
  EXPECT_TRUE(library.try_register_job("moon")) << "a later job gets a fresh entry";
}

class JobControlTest : public GameLibraryTest {
 protected:
  stdfs::path games() const { return data / "games"; }
};

TEST_F(JobControlTest, PauseAndResumeSetTheFlagAndWakeWaiters) {
  JobRegistration running(library, "moon");
  auto job = running.job();
  // Resuming a job that is not paused still answers null, leaves paused false and still wakes a
  // waiter.
  for (const auto& [command, paused] : {std::pair{"game_pause", true}, std::pair{"game_resume", false},
                                        std::pair{"game_resume", false}}) {
    // Taking the ticket before the command means the command's wake moves past it. wait_for_wake
    // then returns true even if the waiter thread starts late.
    const auto ticket = job->notify.ticket();
    std::atomic<bool> woken{false};
    std::thread waiter([&] { woken = job->notify.wait_for_wake(ticket, 30s); });
    EXPECT_EQ(run(command, R"({"slug":"moon"})"), null_answer) << command;
    waiter.join();
    EXPECT_TRUE(woken) << command << " woke the waiter before its time-out";
    EXPECT_EQ(job->is_paused(), paused) << command;
  }
  EXPECT_FALSE(job->is_cancelled());
}

TEST_F(JobControlTest, PauseLooksTheSlugUpExactly) {
  JobRegistration running(library, "moon");
  for (const char* slug : {"Moon", "moon ", "other", "../moon", ""}) {
    const auto ticket = running.job()->notify.ticket();
    EXPECT_EQ(run("game_pause", nlohmann::json{{"slug", slug}}.dump()), null_answer);
    EXPECT_FALSE(running.job()->is_paused()) << slug;
    EXPECT_EQ(running.job()->notify.ticket(), ticket) << slug << " woke nobody";
  }
}

TEST_F(JobControlTest, CancelOfARunningJobSetsTheFlagAndLeavesTheFolder) {
  // Cancelling a running job only flags it and wakes it; the partial files stay on disk.
  write(games() / ".moon.download" / "build.zip", "kept");
  JobRegistration running(library, "moon");
  const auto ticket = running.job()->notify.ticket();
  EXPECT_EQ(run("game_cancel", R"({"slug":"moon"})"), null_answer);
  EXPECT_TRUE(running.job()->is_cancelled());
  EXPECT_NE(running.job()->notify.ticket(), ticket);
  EXPECT_TRUE(stdfs::exists(games() / ".moon.download" / "build.zip")) << "the job cleans up itself";
}

TEST_F(JobControlTest, CancelWithoutAJobDiscardsOnlyThePartialDownload) {
  write(games() / ".moon.download" / "build.zip", "kept");
  write(games() / ".moon.download" / "files" / "a", "a");
  write(games() / ".moon.patch" / "x", "staged");
  write(games() / "moon" / "Moon.app", "installed");
  write(data / "installed.json", R"({"moon":["1","Moon.app",9]})");

  // Without a job, cancel deletes only .moon.download. The .moon.patch staging folder, the
  // installed game and installed.json stay byte for byte.
  EXPECT_EQ(run("game_cancel", R"({"slug":"moon"})"), null_answer);
  EXPECT_FALSE(stdfs::exists(games() / ".moon.download"));
  EXPECT_TRUE(stdfs::exists(games() / ".moon.patch" / "x"));
  EXPECT_TRUE(stdfs::exists(games() / "moon" / "Moon.app"));
  EXPECT_EQ(read(data / "installed.json"), R"({"moon":["1","Moon.app",9]})");

  EXPECT_EQ(run("game_cancel", R"({"slug":"moon"})"), null_answer) << "a missing folder is fine";
}

TEST_F(JobControlTest, CancelWithoutAJobAndAnInvalidSlugRemovesNothing) {
  // Empty, 41-character and upper-case slugs are refused before anything is deleted.
  const std::string slug41(41, 'a');
  for (const std::string& slug : {std::string(""), slug41, std::string("Moon")}) {
    const stdfs::path folder = games() / ("." + slug + ".download");
    write(folder / "build.zip", "kept");
    EXPECT_EQ(run("game_cancel", nlohmann::json{{"slug", slug}}.dump()), null_answer) << slug;
    EXPECT_TRUE(stdfs::exists(folder / "build.zip")) << slug;
  }
}

TEST_F(JobControlTest, CancelWithoutADataFolderAnswersInternal) {
  platform::FailingDataDir failing("No home folder");
  context.data_dir = &failing;
  EXPECT_EQ(run("game_cancel", R"({"slug":"moon"})"), (Reply{false, error_json("internal", "No home folder")}));
  // The slug is validated before the data folder is resolved.
  EXPECT_EQ(run("game_cancel", R"({"slug":"Moon"})"), null_answer) << "an invalid slug never asks for the folder";
}

}  // namespace
}  // namespace pellaro::testing
