/*
 * Tests SystemOpener, which runs a launcher program with one target. SetUp makes a fresh temporary
 * folder and TearDown removes it. Each test writes a shell script into that folder, builds a
 * SystemOpener on the script's path and calls open. It then checks either what the script recorded
 * or the error text of the failed result. The cases cover passing an argument without shell
 * interpretation, failure by exit status or signal, quoting in the failure text, start failures,
 * option-like targets and lookup on PATH.
 */
#include "platform/opener_linux.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pellaro::platform {
namespace {

// A temporary folder holding stand-in launcher scripts and what they record.
class SystemOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "opener-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed; nullptr
    // means no folder was made and the test stops.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // With an error_code, remove_all reports failure there instead of throwing, so cleanup cannot
    // abort teardown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Writes an executable shell script with `body` and answers its path.
  std::string write_script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // owner_all sets read, write and execute for the owner; without execute, starting fails with
    // permission denied, as the start-failure test shows.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  // Answers the whole content of a file in the folder, read through its stream buffer.
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
};

TEST_F(SystemOpenerTest, PassesTheTargetAsOneArgumentWithoutAShell) {
  // The script records its argument count, each argument, and where its streams lead.
  auto out = (dir_ / "record").string();
  // $$ is the script's own pid, so /proc/$$/fd/0, 1 and 2 show where its three streams lead. The
  // record holds $# first, then each argument in brackets so that spaces stay visible, then the
  // stream targets.
  auto program = write_script("launcher",
      "streams=$(for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done)\n"
      "printf '%s\\n' \"$#\" > '" + out + "'\n"
      "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" + out + "'; done\n"
      "printf '%s\\n' \"$streams\" >> '" + out + "'\n");
  SystemOpener opener(program);

  // The second target is full of shell syntax; passed through a shell it would split into several
  // arguments or run commands, and the record would differ.
  const std::string targets[] = {
      "https://pellaro.com/terms",
      "https://pellaro.com/a b; rm -rf ~ && echo $HOME `id` \"q\" 'x' | cat > /tmp/no",
      "/home/user/Games/My Game",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    auto result = opener.open(target);
    ASSERT_TRUE(result.ok()) << result.error();
    // Expected: a count of 1, the target unchanged, and all three streams on /dev/null. The
    // script's first write truncates the record, so each pass reads only its own run.
    EXPECT_EQ(read("record"), "1\n[" + target + "]\n/dev/null\n/dev/null\n/dev/null\n");
  }
}

TEST_F(SystemOpenerTest, ReportsAFailingLauncherWithItsCommandLineAndStatus) {
  struct Case { std::string body; std::string status; };
  // kill -9 $$ makes the script end itself by SIGKILL, so the failure names a signal rather than
  // an exit status.
  const Case cases[] = {
      {"exit 3\n", "exit status: 3"},
      {"exit 1\n", "exit status: 1"},
      {"kill -9 $$\n", "signal: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto program = write_script("launcher", c.body);
    auto result = SystemOpener(program).open("https://pellaro.com/terms");
    ASSERT_FALSE(result.ok());
    // The command line appears as double-quoted words, the launcher path first, followed by the
    // status.
    EXPECT_EQ(result.error(), "Launcher \"" + program +
                                  "\" \"https://pellaro.com/terms\" failed with " + c.status);
  }
}

TEST_F(SystemOpenerTest, QuotesArgumentsInTheFailureText) {
  auto program = write_script("launcher", "exit 2\n");
  auto result = SystemOpener(program).open("say \"hi\"");
  ASSERT_FALSE(result.ok());
  // A double quote inside an argument is escaped with a backslash within its quoted word: say "hi"
  // becomes "say \"hi\"".
  EXPECT_EQ(result.error(), "Launcher \"" + program + "\" \"say \\\"hi\\\"\" failed with exit status: 2");
}

TEST_F(SystemOpenerTest, FailsWithTheSystemTextWhenTheLauncherCannotStart) {
  auto missing = SystemOpener((dir_ / "no-such-launcher").string()).open("https://pellaro.com/");
  ASSERT_FALSE(missing.ok());
  // A start failure carries the system's message and errno; ENOENT is 2.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  auto not_executable = dir_ / "plain-file";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  // Read and write but no execute bit, so starting fails with EACCES (13) before the script line
  // is ever read.
  std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write);
  auto denied = SystemOpener(not_executable.string()).open("https://pellaro.com/");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
}

TEST_F(SystemOpenerTest, RefusesATargetThatWouldReadAsAnOption) {
  auto program = write_script("launcher", "touch '" + (dir_ / "ran").string() + "'\n");
  auto result = SystemOpener(program).open("--help");
  ASSERT_FALSE(result.ok());
  // The refusal comes before anything runs, which the absent marker file confirms.
  EXPECT_EQ(result.error(), "Refusing to open \"--help\": it would be read as an option");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
}

TEST_F(SystemOpenerTest, FindsTheProgramOnThePath) {
  // "sh -c" would run its argument as a command; here the target is a script file's path.
  auto script = write_script("touch-marker", "touch '" + (dir_ / "marker").string() + "'\n");
  // The bare name "sh" is found through PATH, and sh given a file path runs that file, which
  // creates the marker.
  auto result = SystemOpener("sh").open(script);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "marker"));
}

}  // namespace
}  // namespace pellaro::platform
