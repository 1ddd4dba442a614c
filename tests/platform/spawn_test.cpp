/*
 * Tests the Linux spawning helpers. These are find_program's search over colon-separated folders,
 * SystemSpawner::start launching a program with arguments in a working folder and answering its
 * pid, and the system texts of failed starts. They also cover the collection of finished children,
 * and that values set through set_for_library_helpers reach neither spawned programs nor
 * run_silenced. Spawned children report by writing files that the tests poll for with eventually,
 * since start returns without waiting for the child.
 */
#include "platform/spawn_linux.h"

#include "platform/spawn_settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The process environment, read to build a child environment that differs only in PATH.
extern char** environ;

namespace pellaro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes (a generous bound, for a child to do its work).
template <class Condition>
bool eventually(Condition done, std::chrono::seconds limit = 20s) {
  // steady_clock is unaffected by changes to the wall clock. A condition that already holds
  // answers true without sleeping.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pellaro-spawn-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "work");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path write_file(const fs::path& path, const std::string& content, fs::perms mode) {
    std::ofstream(path) << content;
    fs::permissions(path, mode);
    return path;
  }

  // A script that records its working folder and its arguments ($0 first) once it has run.
  fs::path write_recorder(const fs::path& path) {
    const auto record = dir_ / "record";
    // The script writes record.part and then renames it to record, so wait_for_record never sees a
    // half-written file.
    return write_file(path,
                      "#!/bin/sh\n"
                      "{ pwd; for a in \"$0\" \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '" +
                          record.string() + ".part'\n"
                          "mv '" + record.string() + ".part' '" + record.string() + "'\n",
                      fs::perms::owner_all);
  }

  std::string wait_for_record() {
    const auto record = dir_ / "record";
    // On timeout, "(no record)" makes the comparison fail with a readable value instead of waiting
    // forever.
    if (!eventually([&] { return fs::exists(record); })) return "(no record)";
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The test's own environment with PATH replaced.
  std::vector<std::string> environment_with_path(const std::string& path) {
    // The new PATH comes first and every inherited PATH= entry is dropped, so the child sees
    // exactly one.
    std::vector<std::string> entries{"PATH=" + path};
    for (char** entry = environ; *entry; ++entry)
      if (std::string_view(*entry).substr(0, 5) != "PATH=") entries.emplace_back(*entry);
    return entries;
  }

  fs::path dir_;
};

TEST_F(SpawnTest, FindProgramSearchesTheFoldersInOrder) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  // c/tool is a directory; the search must skip it and go on to the later folders.
  fs::create_directories(dir_ / "c" / "tool");  // a folder of that name is not a program
  // a/tool is not executable, so a search for "tool" moves past a to b.
  write_file(dir_ / "a" / "tool", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  write_file(dir_ / "b" / "tool", "#!/bin/sh\n", fs::perms::owner_all);
  // a/locked is readable but not executable, and no later folder has it, so the search ends in
  // EACCES rather than ENOENT.
  write_file(dir_ / "a" / "locked", "#!/bin/sh\n", fs::perms::owner_read);
  const auto a = (dir_ / "a").string(), b = (dir_ / "b").string(), c = (dir_ / "c").string();

  struct Case {
    std::string program, search_path;
    std::string found;  // empty: fails with `error`
    int error = 0;
  };
  // Worked case: "tool" in c:a:b skips c/tool (a folder) and a/tool (no execute bit) and answers
  // b/tool. A name containing a slash comes back unsearched, even if absent, and an empty name
  // fails with ENOENT.
  const std::vector<Case> cases = {
      {"tool", c + ":" + a + ":" + b, b + "/tool"},
      {"tool", b + ":" + a, b + "/tool"},
      {"./relative/tool", a, "./relative/tool"},  // a path is not searched
      {"/bin/sh", "", "/bin/sh"},
      {"absent", a + ":" + b, "", ENOENT},
      {"locked", a + ":" + b, "", EACCES},
      {"", a, "", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.search_path);
    auto found = find_program(c.program, c.search_path);
    if (c.found.empty()) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error(), c.error);
    } else {
      ASSERT_TRUE(found.ok()) << found.error();
      EXPECT_EQ(*found, c.found);
    }
  }
}

TEST_F(SpawnTest, StartsABareNameFromTheChildsSearchPathInTheWorkingFolder) {
  write_recorder(dir_ / "bin" / "open");
  SystemSpawner spawner(environment_with_path((dir_ / "bin").string() + ":/usr/bin:/bin"));

  // The request is program, arguments, working folder. "$(id)" must reach the script literally,
  // showing no shell expands it.
  auto started = spawner.start({"open", {"-n", "/games/My Game.app", "$(id)"}, dir_ / "work"});
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_GT(*started, 0);
  // The first line is the working folder; $0 is the full path the child's own PATH resolved, not
  // the bare name.
  EXPECT_EQ(wait_for_record(), fs::canonical(dir_ / "work").string() + "\n[" + (dir_ / "bin" / "open").string() +
                                   "]\n[-n]\n[/games/My Game.app]\n[$(id)]\n");
}

TEST_F(SpawnTest, FailuresCarryTheSystemsText) {
  // Executable but with neither a #! line nor a binary format, so exec fails with ENOEXEC (8).
  write_file(dir_ / "bin" / "text", "just words\n", fs::perms::owner_all);
  write_file(dir_ / "bin" / "locked", "#!/bin/sh\n", fs::perms::owner_read);
  struct Case {
    SpawnRequest request;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{(dir_ / "bin" / "absent").string(), {}, dir_}, "No such file or directory (os error 2)"},
      {{(dir_ / "bin" / "locked").string(), {}, dir_}, "Permission denied (os error 13)"},
      {{(dir_ / "bin" / "text").string(), {}, dir_}, "Exec format error (os error 8)"},
      {{"/bin/true", {}, dir_ / "no-such-folder"}, "No such file or directory (os error 2)"},
      {{"no-such-program-anywhere", {}, dir_}, "No such file or directory (os error 2)"},
  };
  SystemSpawner spawner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.program + " in " + c.request.working_dir.string());
    auto started = spawner.start(c.request);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.text);
  }
}

TEST_F(SpawnTest, AFinishedChildIsCollected) {
  SystemSpawner spawner;
  auto started = spawner.start({"/bin/true", {}, dir_});
  ASSERT_TRUE(started.ok()) << started.error();
  const pid_t pid = static_cast<pid_t>(*started);
  // Until it is waited for, an ended child stays as a zombie and still answers signal 0.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

TEST_F(SpawnTest, SettingsForLibraryHelpersStayOutOfTheProgramsTheLauncherStarts) {
  ::setenv("PELLARO_TEST_USERS_OWN", "mine", 1);
  // A value set for library helpers goes into the launcher's environment only when the variable is
  // not already set, so the user's "mine" survives.
  set_for_library_helpers("PELLARO_TEST_HELPERS_ONLY", "1");
  set_for_library_helpers("PELLARO_TEST_USERS_OWN", "helpers");
  // Helpers that libraries start inherit the launcher's environment; a value the user set stays.
  EXPECT_STREQ(std::getenv("PELLARO_TEST_HELPERS_ONLY"), "1");
  EXPECT_STREQ(std::getenv("PELLARO_TEST_USERS_OWN"), "mine");

  const fs::path seen = dir_ / "seen";
  // ${VAR-unset} prints "unset" only when the variable is absent, so an empty value would still
  // show. The output is written then renamed, as in the recorder.
  const std::string report = "printf '%s %s' \"${PELLARO_TEST_HELPERS_ONLY-unset}\" \"${PELLARO_TEST_USERS_OWN-unset}\" > '" +
                             seen.string() + ".part' && mv '" + seen.string() + ".part' '" + seen.string() + "'";
  const auto read_seen = [&] {
    std::ifstream in(seen);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };

  SystemSpawner spawner;  // a game: the launcher's own environment
  ASSERT_TRUE(spawner.start({"/bin/sh", {"-c", report}, dir_}).ok());
  ASSERT_TRUE(eventually([&] { return fs::exists(seen); }));
  // HELPERS_ONLY is set in the launcher yet absent in the game, while the user's own value passes
  // through unchanged.
  EXPECT_EQ(read_seen(), "unset mine");

  // Removed so that the next check cannot pass on the earlier run's file.
  fs::remove(seen);
  auto ran = run_silenced({"/bin/sh", "-c", report}, false);  // the opener and the image tools
  ASSERT_TRUE(ran.ok()) << ran.error();
  // Read without polling, so run_silenced must already have waited for the command to finish.
  EXPECT_EQ(read_seen(), "unset mine");

  ::unsetenv("PELLARO_TEST_HELPERS_ONLY");
  ::unsetenv("PELLARO_TEST_USERS_OWN");
}

}  // namespace
}  // namespace pellaro::platform
