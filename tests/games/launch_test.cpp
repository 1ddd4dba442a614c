#include "games/launch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "games/installed.h"
#include "games/library.h"
#include "app/app.h"
#include "games/run_commands.h"
#include "lib/context.h"
#include "lib/task_runner.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/shell/headless.h"
#include "platform/spawn_linux.h"
#include "support/recording_opener.h"
#include "support/error_codes.h"

// The process environment, copied into the children's environment except for PATH.
extern char** environ;

namespace pellaro {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Signature bytes followed by filler, so ensure_executable treats these files as programs.
const std::string elf = std::string("\x7f" "ELF", 4) + "rest of the program";
const std::string macho64 = std::string("\xcf\xfa\xed\xfe", 4) + "rest";

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Permissions are set after writing, so the exact mode holds whatever the umask is.
void write_file(const stdfs::path& path, const std::string& bytes, stdfs::perms mode) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  stdfs::permissions(path, mode);
}

// lstat reports a link's own mode, not its target's. The mask keeps the permission, set-ID and
// sticky bits and drops the file type. 0xFFFFFFFF marks a failed lstat and can never be a masked
// mode.
unsigned mode_of(const stdfs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0xFFFFFFFF;
  return info.st_mode & 07777;
}

class ScratchFolder : public ::testing::Test {
 protected:
  ScratchFolder() {
    std::string pattern = (stdfs::temp_directory_path() / "pellaro-launch-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in `pattern` in place, which is why `pattern` becomes the
    // folder's name.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~ScratchFolder() override {
    // Errors are ignored so that teardown never throws.
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }
  stdfs::path root_;
};

// ---- ensure_executable ----

class EnsureExecutableTest : public ScratchFolder {};

TEST_F(EnsureExecutableTest, GivesProgramsTheirExecuteBitsAndLeavesOtherFilesAlone) {
  struct Case {
    const char* name;
    std::string content;
    unsigned mode, expected;
  };
  // The rule is mode | 0111: for example 0640 becomes 0751, and 04640 becomes 04751. Files that
  // already have all three execute bits are left as they are, while 0700 "partly" stays 0700
  // because its content matches neither a signature nor a name rule.
  const std::vector<Case> cases = {
      {"run", "#!x", 0644, 0755},                 // 3 bytes starting "#!"
      {"run2", "#!", 0600, 0711},
      {"game", macho64, 0644, 0755},
      {"game32", std::string("\xce\xfa\xed\xfe", 4), 0600, 0711},
      {"fat", std::string("\xca\xfe\xba\xbe", 4) + "more", 0640, 0751},
      {"linux", elf, 0744, 0755},
      {"kept-bits", elf, 04640, 04751},          // set-user-ID and the rest stay as they were
      {"notes", "abcd", 0644, 0644},              // 4 bytes, no magic, no ".sh"
      {"one", "#", 0644, 0644},
      {"start.sh", "echo hi", 0644, 0755},
      {"empty.sh", "", 0600, 0711},
      {"start.SH", "echo hi", 0644, 0644},        // the extension must be lower case
      {".sh", "echo hi", 0644, 0644},             // a name that is all extension has none
      {"start.sh.txt", "echo hi", 0644, 0644},
      {"done", "abcd", 0755, 0755},               // already executable for all: not even read
      {"partly", "abcd", 0700, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = root_ / c.name;
    write_file(path, c.content, stdfs::perms(c.mode));
    // This confirms write_file set the exact starting mode, so the later check measures only
    // ensure_executable.
    ASSERT_EQ(mode_of(path), c.mode);
    ASSERT_TRUE(ensure_executable(path).ok());
    EXPECT_EQ(mode_of(path), c.expected);
  }
}

// A link and a folder both succeed without a change, but a missing path is an io error carrying
// the OS text.
TEST_F(EnsureExecutableTest, LinksFoldersAndMissingFiles) {
  write_file(root_ / "target", elf, stdfs::perms(0644));
  stdfs::create_symlink(root_ / "target", root_ / "link");
  stdfs::create_directories(root_ / "folder");

  EXPECT_TRUE(ensure_executable(root_ / "link").ok());
  EXPECT_EQ(mode_of(root_ / "target"), 0644u) << "a link is never followed";
  EXPECT_TRUE(ensure_executable(root_ / "folder").ok());

  auto missing = ensure_executable(root_ / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            make_error("io", "A file operation failed: No such file or directory (os error 2)"));
}

// ---- is_game_running ----

TEST(IsGameRunning, MatchesOnlyExecutablesInsideTheFolder) {
  const stdfs::path folder = "/data/games/puzzle";
  struct Case {
    std::string executable;
    bool running;
  };
  // A match needs the folder followed by a path separator: "puzzle2" and the bare folder don't
  // match, and neither does a differently cased folder. An executable marked " (deleted)" inside
  // the folder still counts.
  const std::vector<Case> cases = {
      {"/data/games/puzzle/bin/puzzle", true},
      {"/data/games/puzzle/Puzzle.app/Contents/MacOS/Puzzle", true},
      {"/data/games/puzzle/bin/puzzle (deleted)", true},
      {"/data/games/puzzle2/bin/puzzle", false},  // a sibling whose name starts the same
      {"/data/games/puzzle", false},
      {"/bin/sh", false},                         // a game started through the shell
      {"/data/games/Puzzle/bin/puzzle", false},
  };
  for (const auto& c : cases) {
    // The unrelated first entry shows that the whole list is searched.
    platform::ListedProcesses processes({"/usr/bin/init", c.executable});
    EXPECT_EQ(is_game_running(processes, folder), c.running) << c.executable;
  }
}

class IsGameRunningOnDisk : public ScratchFolder {};

// The folder is given through a directory link, while the process reports the resolved path. A
// sibling of the real folder still doesn't match.
TEST_F(IsGameRunningOnDisk, AlsoMatchesTheFoldersResolvedPath) {
  stdfs::create_directories(root_ / "real" / "puzzle");
  stdfs::create_directory_symlink(root_ / "real" / "puzzle", root_ / "puzzle");
  const auto resolved = stdfs::canonical(root_ / "real" / "puzzle");
  platform::ListedProcesses processes({(resolved / "bin" / "puzzle").string()});
  EXPECT_TRUE(is_game_running(processes, root_ / "puzzle"));
  processes.set({(resolved.parent_path() / "other" / "bin" / "puzzle").string()});
  EXPECT_FALSE(is_game_running(processes, root_ / "puzzle"));
}

TEST(PathToString, ReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(path_to_string("/games/caf\xc3\xa9"), "/games/caf\xc3\xa9");
  // A valid UTF-8 name passes unchanged, and a byte that can't be UTF-8 becomes the replacement
  // character.
  EXPECT_EQ(path_to_string("/games/caf\xe9/x"), "/games/caf\xef\xbf\xbd/x");
}

// ---- the commands ----

// A data folder with installed games, a stand-in "open" first on the children's search path,
// and the three commands behind a headless shell. Every program the tests start records its
// working folder and arguments ($0 first) in `record`.
class GameCommandsTest : public ScratchFolder {
 protected:
  GameCommandsTest() {
    data_ = root_ / "data";
    stdfs::create_directories(root_ / "bin");
    write_recorder(root_ / "bin" / "open");
  }
  // Background tasks finish before the base destructor deletes the scratch folder they may still
  // be using.
  ~GameCommandsTest() override { tasks_.wait_idle(); }

  stdfs::path game_folder(const std::string& slug) const { return data_ / "games" / slug; }

  void install(const std::string& slug, const std::string& executable) {
    stdfs::create_directories(game_folder(slug));
    ASSERT_TRUE(update_installed_games(context_, [&](InstalledGames& games) {
                  // Each install overwrites the record, so a loop can reinstall "puzzle" with a
                  // new executable each time.
                  games[slug] = InstalledGame{"1.0", executable, 100};
                }).ok());
  }

  void write_recorder(const stdfs::path& path) {
    const auto record = root_ / "record";
    // The script writes to record.part and then renames it over `record`, so wait_for_record never
    // reads a half-written file.
    write_file(path,
               "#!/bin/sh\n"
               "{ pwd; for a in \"$0\" \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '" +
                   record.string() + ".part'\nmv '" + record.string() + ".part' '" + record.string() + "'\n",
               stdfs::perms(0755));
  }

  // What the started program recorded; waits for it (a generous bound for a child to run).
  std::string wait_for_record() {
    const auto record = root_ / "record";
    // Polls every 10 ms for up to 20 seconds.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!stdfs::exists(record)) {
      if (std::chrono::steady_clock::now() > give_up) return "(nothing started)";
      std::this_thread::sleep_for(10ms);
    }
    auto text = read_text(record);
    // Removing the record makes the next call wait for a new run.
    stdfs::remove(record);
    return text;
  }

  Answer run(const std::string& command, const std::string& slug) {
    // The slug is sent as {"slug":"..."}. A missing answer becomes a failed Answer whose text
    // names it.
    return shell_.call(command, R"({"slug":")" + slug + R"("})", 30s).value_or(Answer{false, "(no answer)"});
  }

  static Answer refused(const std::string& code, const std::string& message) {
    // This builds the failure exactly as the app serializes it, so answers compare as whole
    // values.
    return {false, serialize_app_error(make_error(testing::code_named(code), message))};
  }
  static Answer refused(const AppError& error) { return {false, serialize_app_error(error)}; }

  // Children find the stand-ins in root/bin before the system's programs.
  std::vector<std::string> child_environment() const {
    // The inherited PATH is left out, so each child sees only this one.
    std::vector<std::string> environment{"PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin"};
    for (char** entry = environ; *entry; ++entry)
      if (!std::string_view(*entry).starts_with("PATH=")) environment.emplace_back(*entry);
    return environment;
  }

  stdfs::path data_;
  // This uses root_ and not data_, because data_ is only assigned in the constructor body, after
  // the members are built.
  platform::FixedDataDir data_dir_{root_ / "data"};
  platform::ListedProcesses processes_;
  // child_environment runs during member setup and can use root_, which the base constructor has
  // already set.
  platform::SystemSpawner spawner_{child_environment()};
  testing::RecordingOpener opener_;
  // Members are built in declaration order, so every layer whose address the App takes already
  // exists. The references and the shell below depend on app_ being built first.
  App app_{PlatformLayers{.data_dir = &data_dir_, .opener = &opener_, .processes = &processes_, .spawner = &spawner_},
           ServiceConfig{"https://pellaro.test", ""}};
  AppContext& context_ = app_.context();
  Library& library_ = app_.library();
  TaskRunner& tasks_ = app_.tasks();
  platform::HeadlessShell shell_{app_.call_handler()};
};

TEST_F(GameCommandsTest, LaunchFormsFollowTheExtension) {
  struct Case {
    std::string executable;
    std::string record;  // after the working folder's line; {game} is the game folder
  };
  const std::vector<Case> cases = {
      {"bin/tool", "[{game}/bin/tool]"},
      {"bin//./tool", "[{game}/bin/tool]"},       // folds to the same file
      {"bin/Puzzle.APP", "[{open}]\n[-n]\n[{game}/bin/Puzzle.APP]"},
      {"bin/Puzzle.app", "[{open}]\n[-n]\n[{game}/bin/Puzzle.app]"},
      {"bin/start.SH", "[{game}/bin/start.SH]"},   // through /bin/sh: the file has no execute bits
      {"bin/tool.exe", "[{game}/bin/tool.exe]"},
  };
  const auto game = game_folder("puzzle");
  write_recorder(game / "bin" / "tool");
  write_recorder(game / "bin" / "tool.exe");
  stdfs::create_directories(game / "bin" / "Puzzle.APP");
  stdfs::create_directories(game / "bin" / "Puzzle.app");
  // Dropping the first 10 characters, "#!/bin/sh\n", leaves a 0644 script with no signature.
  write_file(game / "bin" / "start.SH", read_text(game / "bin" / "tool").substr(10), stdfs::perms(0644));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    install("puzzle", c.executable);
    // "null" is the answer to starting the game. The program's own output arrives later through
    // the record.
    ASSERT_EQ(run("game_launch", "puzzle"), (Answer{true, "null"}));
    // The first recorded line, the working folder, must be the canonical bin folder. Arguments
    // carry the game folder as built, after the placeholders are replaced.
    std::string expected = stdfs::canonical(game / "bin").string() + "\n" + c.record + "\n";
    for (auto [key, value] : {std::pair{"{game}", game.string()}, {"{open}", (root_ / "bin" / "open").string()}})
      for (auto at = expected.find(key); at != std::string::npos; at = expected.find(key))
        expected.replace(at, std::string_view(key).size(), value);
    EXPECT_EQ(wait_for_record(), expected);
  }
  EXPECT_EQ(mode_of(game / "bin" / "start.SH"), 0644u) << "only a lower-case .sh is made executable";
}

TEST_F(GameCommandsTest, LaunchRefusals) {
  const auto game = game_folder("puzzle");
  write_recorder(game / "bin" / "tool");
  // This file has execute bits, so the exec call itself fails with the OS error.
  write_file(game / "bin" / "broken", "not a program", stdfs::perms(0755));
  struct Case {
    std::string slug, executable;
    Answer answer;
  };
  const AppError bad_build = make_error("bad_build", "This game is misconfigured. Try reinstalling it.");
  // These are checked in order: slug form, then installed record, then the executable path. Empty,
  // absolute, "./"-led, "." and ".."-containing paths are refused as a bad build, a missing file
  // as missing files, and an unrunnable file with the OS error.
  const std::vector<Case> cases = {
      {"Puzzle", "bin/tool", refused("invalid", "Unknown game.")},
      {"chess", "bin/tool", refused("not_installed", "This game isn't installed.")},
      {"puzzle", "", refused(bad_build)},
      {"puzzle", "/bin/tool", refused(bad_build)},
      {"puzzle", "./bin/tool", refused(bad_build)},
      {"puzzle", ".", refused(bad_build)},
      {"puzzle", "bin/../bin/tool", refused(bad_build)},
      {"puzzle", "..", refused(bad_build)},
      {"puzzle", "bin/absent",
       refused("missing_files", "Some game files are missing. Reinstall the game to fix it.")},
      {"puzzle", "bin/broken", refused("launch_failed", "The game couldn't start: Exec format error (os error 8)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug + " " + c.executable);
    install("puzzle", c.executable);
    EXPECT_EQ(run("game_launch", c.slug), c.answer);
  }
  EXPECT_FALSE(stdfs::exists(root_ / "record")) << "nothing was started";
}

TEST_F(GameCommandsTest, LaunchWaitsForAnUpdateButNotForADownload) {
  install("puzzle", "bin/tool");
  write_recorder(game_folder("puzzle") / "bin" / "tool");
  // The returned job's `installing` flag decides whether a launch is blocked.
  auto job = library_.try_register_job("puzzle");

  // A job that is only downloading leaves the installed copy free to run.
  EXPECT_EQ(run("game_launch", "puzzle"), (Answer{true, "null"})) << "a downloading job starts the installed version";
  EXPECT_NE(wait_for_record(), "(nothing started)");
  job->installing = true;
  EXPECT_EQ(run("game_launch", "puzzle"),
            refused("busy", "This game is being updated. It will be ready in a moment."));
  library_.unregister_job("puzzle");
  // A process inside the folder now refuses the launch.
  processes_.set({(game_folder("puzzle") / "bin" / "tool").string()});
  EXPECT_EQ(run("game_launch", "puzzle"), refused("already_running", "This game is already running."));
}

// The launch walks the game folder: the "#!" recorder and the nested ELF helper become 0755, the
// readme keeps 0644. Neither the file link nor the folder link is followed, so root/outside stays
// 0644.
TEST_F(GameCommandsTest, LaunchMakesProgramsExecutableWithoutFollowingLinks) {
  const auto game = game_folder("puzzle");
  install("puzzle", "bin/tool");
  write_recorder(game / "bin" / "tool");
  stdfs::permissions(game / "bin" / "tool", stdfs::perms(0644));
  write_file(game / "lib" / "deep" / "helper", elf, stdfs::perms(0644));
  write_file(game / "readme", "just text", stdfs::perms(0644));
  write_file(root_ / "outside", elf, stdfs::perms(0644));
  stdfs::create_symlink(root_ / "outside", game / "lib" / "link");
  stdfs::create_directory_symlink(root_, game / "lib" / "folder-link");

  ASSERT_EQ(run("game_launch", "puzzle"), (Answer{true, "null"}));
  EXPECT_NE(wait_for_record(), "(nothing started)");
  EXPECT_EQ(mode_of(game / "bin" / "tool"), 0755u);
  EXPECT_EQ(mode_of(game / "lib" / "deep" / "helper"), 0755u);
  EXPECT_EQ(mode_of(game / "readme"), 0644u);
  EXPECT_EQ(mode_of(root_ / "outside"), 0644u);
}

TEST_F(GameCommandsTest, UninstallRemovesFolderManifestAndRecord) {
  install("puzzle", "bin/tool");
  install("chess", "chess");
  write_file(game_folder("puzzle") / "bin" / "tool", elf, stdfs::perms(0755));
  ASSERT_TRUE(write_manifest(context_, "puzzle", Manifest{"1.0", {{"bin/tool", {23, 7}}}, {}}).ok());
  // A staging folder that uninstalling must not touch.
  stdfs::create_directories(data_ / "games" / ".puzzle.download");

  ASSERT_EQ(run("game_uninstall", "puzzle"), (Answer{true, "null"}));
  EXPECT_FALSE(stdfs::exists(game_folder("puzzle")));
  // manifest_path returns a result that is dereferenced here to get the path.
  EXPECT_FALSE(stdfs::exists(*manifest_path(context_, "puzzle")));
  EXPECT_TRUE(stdfs::exists(data_ / "games" / ".puzzle.download")) << "staging folders stay";
  auto games = read_installed_games(context_);
  ASSERT_TRUE(games.ok());
  EXPECT_FALSE(games->contains("puzzle"));
  EXPECT_TRUE(games->contains("chess"));
}

TEST_F(GameCommandsTest, UninstallFinishesWhenTheFolderIsGoneAlready) {
  install("puzzle", "bin/tool");
  stdfs::remove_all(game_folder("puzzle"));
  // A folder that is already gone doesn't stop the uninstall. The second call finds no record.
  ASSERT_EQ(run("game_uninstall", "puzzle"), (Answer{true, "null"}));
  EXPECT_EQ(run("game_uninstall", "puzzle"), refused("not_installed", "This game isn't installed."));
}

TEST_F(GameCommandsTest, UninstallRefusesWhileAJobRunsOrTheGameRuns) {
  install("puzzle", "bin/tool");
  auto job = library_.try_register_job("puzzle");
  // Unlike a launch, an uninstall is refused by any registered job, whether or not it is
  // installing.
  EXPECT_EQ(run("game_uninstall", "puzzle"), refused("busy", "Wait for the installation to finish."));
  job->installing = true;
  EXPECT_EQ(run("game_uninstall", "puzzle"), refused("busy", "Wait for the installation to finish."));
  library_.unregister_job("puzzle");

  processes_.set({(game_folder("puzzle") / "bin" / "tool").string()});
  // A running game also blocks it, and the checks below show nothing was removed.
  EXPECT_EQ(run("game_uninstall", "puzzle"), refused("game_running", "Close the game before uninstalling it."));
  EXPECT_TRUE(stdfs::exists(game_folder("puzzle")));
  EXPECT_TRUE(read_installed_games(context_)->contains("puzzle"));
}

TEST_F(GameCommandsTest, OpenFolderHandsTheGameFolderToTheOpener) {
  install("puzzle", "bin/tool");
  EXPECT_EQ(run("game_open_folder", "puzzle"), (Answer{true, "null"}));
  EXPECT_EQ(run("game_open_folder", "chess"), refused("not_installed", "This game isn't installed."));
  // The opener's failure text is passed through unchanged as open_failed.
  opener_.failure = "Launcher \"xdg-open\" \"/x\" failed with exit status: 4";
  EXPECT_EQ(run("game_open_folder", "puzzle"),
            refused("open_failed", "Launcher \"xdg-open\" \"/x\" failed with exit status: 4"));
  // Both the successful call and the failing one reach the opener. The not-installed call never
  // reaches it.
  const std::vector<std::string> opened(2, game_folder("puzzle").string());
  EXPECT_EQ(opener_.opened, opened);
}

}  // namespace
}  // namespace pellaro
