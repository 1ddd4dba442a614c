// The tool killed (SIGKILL) at chosen points of an install and of a file-by-file update, then run
// again to the end: the game folder, its records and manifest come out right, earlier records
// survive, and at every moment the records say nothing that is untrue on disk.
#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "tool_fixture.h"

namespace pellaro::testing {
namespace {

using namespace std::chrono_literals;

std::vector<GameFile> quest_files(const std::string& version, const std::vector<int>& packs, unsigned seed) {
  std::vector<GameFile> files{{"start.sh", start_script(version), 0755}};
  for (int pack : packs)
    files.push_back({"assets/pack-" + std::to_string(pack) + ".pak", noise(50000, seed + static_cast<unsigned>(pack))});
  return files;
}

class KillResumeTest : public ToolTest {
 protected:
  // Installs the small game "sprint" whole, with downloads paced to 2 Mbit/s (250000 bytes a
  // second) from then on, so that the kill points spread over the transfers.
  void install_earlier_game() {
    service.offer(sprint);
    ToolRun run = tool({"settings_set_download_limit", R"({"mbps":2})", "game_install", R"({"slug":"sprint"})"});
    ASSERT_EQ(run.status, 0) << run.out;
    earlier = *fs::read_record<InstalledGames>(data / "installed.json");
  }

  // Kills an install of "quest" once its progress passes `fraction` of a phase's total (from 1 on:
  // when it starts installing), `delay` later. The first "downloading" event of a phase is
  // always at 0.
  ToolRun install_killed(double fraction, std::chrono::milliseconds delay) {
    return tool_killed(install("quest"), [fraction](const std::string& line) {
      auto progress = game_progress(line);
      if (!progress || (*progress)["slug"] != "quest") return false;
      if ((*progress)["phase"] == "installing") return true;
      if ((*progress)["phase"] != "downloading" || (*progress)["total"].is_null()) return false;
      return (*progress)["downloaded"].get<double>() >= fraction * (*progress)["total"].get<double>();
    }, delay);
  }

  // 20 kills at points drawn from a fixed seed, in episodes: from the saved state, each episode
  // kills the install of "quest" at five points further and further on (every run resumes what
  // the one before left), checking the records after each kill, then runs the same command to
  // its end and checks the game.
  void kill_and_resume_from(const stdfs::path& saved, const GameBuild& target) {
    std::mt19937 random(20261216);
    std::uniform_real_distribution<double> point(0.0, 1.2);
    std::uniform_int_distribution<int> delay(0, 120);
    bool some_killed = false;
    for (int episode = 0; episode < 4; ++episode) {
      restore_data(saved);
      std::vector<double> fractions(5);
      for (double& fraction : fractions) fraction = point(random);
      std::sort(fractions.begin(), fractions.end());
      for (double fraction : fractions) {
        const auto wait = std::chrono::milliseconds(delay(random));
        SCOPED_TRACE("episode " + std::to_string(episode) + ": kill at " + std::to_string(fraction) + " + " +
                     std::to_string(wait.count()) + " ms");
        ToolRun killed = install_killed(fraction, wait);
        some_killed = some_killed || killed.killed;
        expect_records_hold(earlier, &target);
        if (HasFailure()) return;
      }
      SCOPED_TRACE("episode " + std::to_string(episode) + ": run to the end");
      ToolRun resumed = tool(install("quest"));
      EXPECT_EQ(resumed.status, 0) << resumed.out;
      EXPECT_TRUE(last_answer(resumed).starts_with(installed_answer(target))) << resumed.out;
      expect_installed(target);
      expect_records_hold(earlier);
      if (HasFailure()) return;
    }
    EXPECT_TRUE(some_killed) << "no run was killed before its end";
  }

  // Quest's next build: the start script and packs 1, 3 and 5 changed at the same sizes; with
  // `reshuffled`, pack 6 left and pack 7 came.
  static GameBuild next_quest(bool reshuffled) {
    std::vector<GameFile> files = quest_files("2.0", {1, 2, 3, 4, 5, reshuffled ? 7 : 6}, 100);
    for (int changed : {1, 3, 5}) files[static_cast<std::size_t>(changed)].data = noise(50000, 900 + changed);
    return make_build("quest", "2.0", files);
  }

  GameBuild sprint = make_build("sprint", "1.0", {{"start.sh", start_script("1.0"), 0755},
                                                   {"data.bin", noise(2000, 7)}});
  GameBuild quest1 = make_build("quest", "1.0", quest_files("1.0", {1, 2, 3, 4, 5, 6}, 100));
  InstalledGames earlier;
};

TEST_F(KillResumeTest, AFullDownloadKilledAnywhereResumesToTheRightGame) {
  install_earlier_game();
  ASSERT_FALSE(HasFatalFailure());
  service.offer(quest1);
  save_data(root / "saved");
  kill_and_resume_from(root / "saved", quest1);
}

TEST_F(KillResumeTest, AFileByFileUpdateKilledAnywhereResumesToTheNewBuild) {
  install_earlier_game();
  ASSERT_FALSE(HasFatalFailure());
  service.offer(quest1);
  ASSERT_EQ(tool(install("quest")).status, 0);
  save_data(root / "saved");

  const GameBuild quest2 = next_quest(true);
  service.offer(quest2);
  kill_and_resume_from(root / "saved", quest2);
  // Whatever the kills left behind, the update never fell back to a whole download.
  for (const std::string& range : service.ranges_asked(quest2)) EXPECT_NE(range, "<whole>");
}

// An install that has replaced the game's folder and stops before its records are written (a
// kill between the two; here the manifest cannot be written) must not leave the old manifest
// vouching for the new files: when the service goes back to that build, the update would take
// the changed files as right without reading them.
TEST_F(KillResumeTest, AnInstallStoppedBeforeItsRecordsLeavesNoStaleManifest) {
  service.offer(quest1);
  ASSERT_EQ(tool(install("quest")).status, 0);
  stdfs::remove_all(game_folder("quest"));  // the record stays: the next install downloads whole
  const stdfs::path obstacle = data / "manifests" / "quest.json.tmp";
  stdfs::create_directories(obstacle);
  const GameBuild quest2 = next_quest(false);
  service.offer(quest2);
  ToolRun stopped = tool(install("quest"));
  EXPECT_TRUE(last_answer(stopped).starts_with(R"(error {"code":"io")")) << stopped.out;
  EXPECT_EQ(describe_folder(game_folder("quest")), expected_folder(quest2));
  expect_records_hold({});

  stdfs::remove_all(obstacle);
  service.offer(quest1);
  ToolRun back = tool(install("quest"));
  EXPECT_TRUE(last_answer(back).starts_with(installed_answer(quest1))) << back.out;
  expect_installed(quest1);
}

// Many small files, all changed, so that moving them into the game folder takes a while; the
// kill comes after the first few have left the staging folder, as the file system reports it.
class KillDuringMovesTest : public ToolTest {
 protected:
  static GameBuild swarm(const std::string& version, unsigned seed) {
    std::vector<GameFile> files{{"start.sh", start_script(version), 0755}};
    for (int i = 0; i < 300; ++i)
      files.push_back({"f" + std::to_string(1000 + i) + ".dat", noise(64, seed + static_cast<unsigned>(i))});
    return make_build("swarm", version, files);
  }

  // Runs the install and kills it once `moves` files have been renamed out of the staging folder;
  // answers how many files of `target` the game folder then holds.
  std::size_t install_killed_during_moves(const GameBuild& target, int moves) {
    const stdfs::path staging = games() / ".swarm.patch";
    stdfs::create_directories(staging);
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, staging.c_str(), IN_MOVED_FROM) < 0) {
      ADD_FAILURE() << "inotify unavailable";
      return 0;
    }
    ToolProcess process(arguments(install("swarm")), root / "stdout");
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      process.read_lines();
      ended = true;
    });
    for (int seen = 0; seen < moves && !ended;) {
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      alignas(inotify_event) char buffer[4096];
      for (ssize_t length; (length = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (char* at = buffer; at < buffer + length;) {
          auto* event = reinterpret_cast<inotify_event*>(at);
          if (event->mask & IN_MOVED_FROM) ++seen;
          at += sizeof(inotify_event) + event->len;
        }
    }
    process.kill_now();
    reader.join();
    process.finish();
    ::close(watch);

    const auto wanted = expected_folder(target);
    std::size_t placed = 0;
    for (const auto& [rel, described] : describe_folder(game_folder("swarm")))
      if (wanted.contains(rel) && wanted.at(rel) == described) ++placed;
    return placed;
  }
};

TEST_F(KillDuringMovesTest, RecordsStayTrueToDiskAndTheNextRunFinishesEitherBuild) {
  const GameBuild first = swarm("1.0", 1), second = swarm("2.0", 5000);
  service.offer(first);
  ASSERT_EQ(tool(install("swarm")).status, 0);
  save_data(root / "installed");
  service.offer(second);

  // The kill lands inside the moves unless the machine lets the tool run through all of them
  // before the kill arrives; then try again.
  bool inside_moves = false;
  for (int attempt = 0; attempt < 5 && !inside_moves; ++attempt) {
    restore_data(root / "installed");
    const std::size_t placed = install_killed_during_moves(second, 3);
    inside_moves = placed > 0 && placed < second.files.size();
  }
  ASSERT_TRUE(inside_moves) << "no kill landed while the files were being moved";
  expect_records_hold({});
  ASSERT_FALSE(HasFailure());
  save_data(root / "killed");

  ToolRun resumed = tool(install("swarm"));
  EXPECT_TRUE(last_answer(resumed).starts_with(installed_answer(second))) << resumed.out;
  expect_installed(second);

  // The service goes back to the first build: files already moved must not pass as the first
  // build's.
  restore_data(root / "killed");
  service.offer(first);
  ToolRun back = tool(install("swarm"));
  EXPECT_TRUE(last_answer(back).starts_with(installed_answer(first))) << back.out;
  expect_installed(first);
}

}  // namespace
}  // namespace pellaro::testing
