// Runs the pellaro-invoke binary the way a developer would and reads what it prints.
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_bytes.h"
#include "build_config.h"
#include "support/test_service.h"
#include "support/update_fixtures.h"
#include "platform/instance_lock.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int status = -1;  // exit status, -1 when the tool did not exit normally
  std::string out;
  std::string err;
};

std::string name_of(std::string_view variable) { return std::string(variable.substr(0, variable.find('='))); }

std::vector<std::string> changed_environment(const std::vector<std::string>& changes) {
  std::vector<std::string> variables;
  for (char** e = environ; *e; ++e) {
    bool changed = false;
    for (const std::string& change : changes) changed = changed || name_of(change) == name_of(*e);
    if (!changed) variables.emplace_back(*e);
  }
  for (const std::string& change : changes)
    if (change.find('=') != std::string::npos) variables.push_back(change);
  return variables;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class InvokeTest : public ::testing::Test {
 protected:
  InvokeTest() {
    std::string pattern = (fs::temp_directory_path() / "pellaro-invoke-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
  }
  ~InvokeTest() override { fs::remove_all(dir); }

  // Runs the tool with `arguments` (no shell involved), stdout and stderr captured in files, in
  // this process's environment changed by `changes`: "NAME=value" sets a variable, "NAME" alone
  // removes it.
  ToolRun invoke(const std::vector<std::string>& arguments, const std::vector<std::string>& changes = {}) {
    std::vector<std::string> all{PELLARO_INVOKE_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run_program(all, changes);
  }

  // Runs the program all[0] (a path) with the arguments that follow, as invoke does.
  ToolRun run_program(std::vector<std::string> all, const std::vector<std::string>& changes = {}) {
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);

    const std::string out_path = (dir / "stdout").string(), err_path = (dir / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    std::vector<std::string> variables = changed_environment(changes);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ToolRun run;
    if (spawned != 0) return run;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = read_text(out_path);
    run.err = read_text(err_path);
    return run;
  }

  // A stand-in for the desktop's opener that records its arguments and exits with `status`.
  std::string opener_script(int status) {
    const fs::path script = dir / ("opener-" + std::to_string(status));
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (dir / "opened").string()
                          << "'\nexit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }

  fs::path dir;
};

TEST_F(InvokeTest, AppInfoPrintsTheAnswerOnOneLine) {
  const std::string website(pellaro::build::service_origin);
  ToolRun run = invoke({"--data-dir", dir.string(), "app_info"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "ok {\"platform\":\"macos\",\"version\":\"1.0.9\",\"website\":\"" + website + "\"}\n");

  run = invoke({"--data-dir", dir.string(), "--origin", "http://127.0.0.1:8443/", "app_info"});
  EXPECT_EQ(run.out, "ok {\"platform\":\"macos\",\"version\":\"1.0.9\",\"website\":\"http://127.0.0.1:8443\"}\n");
}

TEST_F(InvokeTest, CommandsOfOneRunShareTheDataFolder) {
  const std::string data = (dir / "data").string();
  ToolRun run = invoke({"--data-dir", data, "settings_set_download_limit", R"({"mbps":20})", "settings_get"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "ok {\"download_limit_mbps\":20}\nok {\"download_limit_mbps\":20}\n");
  EXPECT_EQ(read_text(dir / "data" / "settings.json"), "{\n  \"download_limit_mbps\": 20\n}");
}

TEST_F(InvokeTest, ErrorAnswersArePrintedAndTheRunFails) {
  ToolRun run = invoke({"--data-dir", dir.string(), "no_such_command", "settings_set_download_limit",
                    R"({"mbps":-1})", "settings_set_download_limit", R"({"mbps":10001})", "settings_get"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out,
            "error \"Command no_such_command not found\"\n"
            "error \"invalid args `mbps` for command `settings_set_download_limit`: invalid value: "
            "integer `-1`, expected u32\"\n"
            "error {\"code\":\"invalid\",\"message\":\"Choose a limit up to 10000 Mbps.\"}\n"
            "ok {\"download_limit_mbps\":0}\n");
}

TEST_F(InvokeTest, OpenWebsiteRunsTheGivenOpener) {
  ToolRun run = invoke({"--data-dir", dir.string(), "--origin", "https://pellaro.test", "--opener", opener_script(0), "open_website",
                    R"({"path":"/terms"})"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "ok null\n");
  EXPECT_EQ(read_text(dir / "opened"), "https://pellaro.test/terms\n");

  run = invoke({"--data-dir", dir.string(), "--origin", "https://pellaro.test", "--opener", opener_script(3),
                "open_website", R"({"path":"/apps"})"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.rfind("error {\"code\":\"browser\",\"message\":", 0), 0u) << run.out;
}

TEST_F(InvokeTest, AcceptedOptions) {
  for (const char* keychain : {"memory", "system"}) {
    ToolRun run = invoke({"--keychain", keychain, "--events", "--data-dir=" + dir.string(), "settings_get"});
    EXPECT_EQ(run.status, 0) << keychain << ": " << run.err;
    EXPECT_EQ(run.out, "ok {\"download_limit_mbps\":0}\n");
  }
}

// A new run starts with an empty catalogue: a game command answers not_available whatever is
// installed until a games_list of the same run has succeeded, and the tool says on stderr how to
// list the games first, or that the games_list before it failed. After a games_list that answered
// the catalogue, not_available speaks for itself (the game is not in it).
TEST_F(InvokeTest, GameCommandsBeforeASuccessfulGamesListGetAHint) {
  namespace t = pellaro::testing;
  t::TestService service;
  service.on_post("/api/link.php", [](const t::Recorded&) {
    return t::Answer::json(200, R"({"success":true,"status":"approved","app_token":"tok","account_id":1,"username":"u"})");
  });
  service.on_post("/api/app/games.php", [](const t::Recorded&) {
    return t::Answer::json(200, R"({"success":true,"games":[]})");
  });
  std::ofstream(dir / "ca.pem") << service.config().extra_roots_pem;

  const std::string hint = "is empty until games_list succeeds";
  // The example repeats the program as it was run and its options (a folder with a space in its
  // name quoted), with the program and every file and folder absolute, so that it works from any
  // folder: run by a shell from another folder, it works on the same folder and service, where
  // games_list fails again (signed out) and the hint shows the same example. The tool is run as
  // given here, and from the test's folder with the program and the files named relative to it
  // (one of them as "--name=value"; the opener and the bundle's program, which these commands do
  // not use, as well).
  const std::string data = (dir / "game data").string();
  const std::vector<std::string> options{"--keychain", "memory", "--data-dir", data, "--origin",
                                         service.origin(), "--cafile", (dir / "ca.pem").string()};
  fs::create_directory_symlink(fs::path(PELLARO_INVOKE_PATH).parent_path(), dir / "tools");
  const std::string relative_run = "cd '" + dir.string() + "' && tools/" +
                                   fs::path(PELLARO_INVOKE_PATH).filename().string() +
                                   " --keychain memory --data-dir 'game data' --origin " + service.origin() +
                                   " --cafile=ca.pem --opener bin/open-it --exe app/Pellaro";
  const std::string run_as = std::string(PELLARO_INVOKE_PATH) + " --keychain memory --data-dir '" + data +
                             "' --origin " + service.origin() + " --cafile " + (dir / "ca.pem").string();
  const std::string relative_run_as = (dir / "tools").string() + "/" +
                                      fs::path(PELLARO_INVOKE_PATH).filename().string() +
                                      " --keychain memory --data-dir '" + data + "' --origin " +
                                      service.origin() + " --cafile " + (dir / "ca.pem").string() +
                                      " --opener " + (dir / "bin/open-it").string() + " --exe " +
                                      (dir / "app/Pellaro").string();
  struct Case {
    std::vector<std::string> commands;
    std::string reason;   // what the hint says of games_list; empty: no hint
    std::string example;  // the command line the hint shows, after the program and its options
  };
  const std::vector<Case> cases = {
      {{"game_verify", R"({"slug":"sample-quest"})"}, "list the games first",
       R"(games_list game_verify '{"slug":"sample-quest"}')"},
      {{"settings_get", "game_install", R"({"slug":"sample-sprint"})"}, "list the games first",
       R"(games_list game_install '{"slug":"sample-sprint"}')"},
      // Signed out: games_list answers an error and fills nothing.
      {{"games_list", "game_verify", R"({"slug":"sample-quest"})"}, "the games_list above failed",
       R"(games_list game_verify '{"slug":"sample-quest"}')"},
      {{"link_poll", R"({"deviceToken":"d"})", "games_list", "game_verify", R"({"slug":"sample-quest"})"}, "", ""},
  };
  for (const Case& c : cases) {
    for (bool relative : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(c.commands) + (relative ? ", run with relative paths" : ""));
      fs::remove_all(data);
      ToolRun run;
      if (relative) {
        std::string command = relative_run;
        for (const std::string& word : c.commands) command += " '" + word + "'";
        run = run_program({"/bin/sh", "-c", command});
      } else {
        std::vector<std::string> arguments(options);
        arguments.insert(arguments.end(), c.commands.begin(), c.commands.end());
        run = invoke(arguments);
      }
      EXPECT_EQ(run.status, 1);
      const std::string last_line = run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1);
      EXPECT_TRUE(last_line.starts_with(R"(error {"code":"not_available")")) << run.out;
      if (c.reason.empty()) {
        EXPECT_EQ(run.err.find(hint), std::string::npos) << run.err;
        continue;
      }
      EXPECT_NE(run.err.find(hint), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
      const std::string example = (relative ? relative_run_as : run_as) + " " + c.example;
      EXPECT_NE(run.err.find(": " + example + "\n"), std::string::npos) << run.err;
      ToolRun rerun = run_program({"/bin/sh", "-c", "cd / && " + example});
      EXPECT_EQ(rerun.status, 1) << rerun.err;
      EXPECT_NE(rerun.err.find("the games_list above failed; once its error is mended, run: " + example + "\n"),
                std::string::npos)
          << rerun.err;
    }
  }
}

// A D-Bus session bus of its own on which nothing offers any service: no service files, so a
// call to the Secret Service's name starts nothing either. Stopped by its id.
class BareBus {
 public:
  explicit BareBus(const fs::path& folder) {
    const fs::path config = folder / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << (folder / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                             "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    int address_pipe[2];
    if (pipe(address_pipe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, address_pipe[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> arguments{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                       "--print-address=" + std::to_string(address_pipe[1])};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(address_pipe[1]);
    char c;
    while (read(address_pipe[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(address_pipe[0]);
  }
  ~BareBus() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  BareBus(const BareBus&) = delete;
  BareBus& operator=(const BareBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Without the desktop's keychain, a command that needs the session answers the keychain error,
// and its detail says what is missing: the session bus, or a Secret Service provider on it.
TEST_F(InvokeTest, TheKeychainErrorSaysWhatIsMissing) {
  BareBus bus(dir);
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  const std::string prefix =
      R"(error {"code":"keychain","message":"The system keychain is unavailable: Couldn't access platform secure storage: )";
  struct Case {
    std::string bus_variable;  // how DBUS_SESSION_BUS_ADDRESS is given
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"DBUS_SESSION_BUS_ADDRESS", "No D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set."},
      {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
       "No Secret Service provider (such as gnome-keyring-daemon) is running on the D-Bus session bus."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bus_variable);
    // Nowhere else to find a bus: no runtime folder holding one, no X display to start one for.
    ToolRun run = invoke({"--data-dir", (dir / "data").string(), "games_list"},
                         {c.bus_variable, "DISPLAY", "XDG_RUNTIME_DIR=" + (dir / "no-runtime").string()});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, prefix + c.detail + "\"}\n");
  }
}

// The launcher holds its data folder for as long as it runs; the tool then refuses to touch it
// and runs nothing, and works again once the folder is free.
TEST_F(InvokeTest, AFolderHeldByAnotherProcessIsRefused) {
  const fs::path data = dir / "data";
  const std::vector<std::string> set_limit = {"--data-dir", data.string(), "settings_set_download_limit",
                                              R"({"mbps":20})"};
  {
    auto held = pellaro::platform::InstanceLock::try_take(data);
    ASSERT_TRUE(held.ok() && held->has_value());
    ToolRun run = invoke(set_limit);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("is in use by a running Pellaro launcher"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(data / "settings.json"));
  }
  ToolRun run = invoke(set_limit);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "ok {\"download_limit_mbps\":20}\n");
}

TEST_F(InvokeTest, BadUsageExitsWithStatus2AndRunsNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"{}"},
      {"app_info", "{}", "{}"},
      {"--bogus", "app_info"},
      {"--data-dir"},
      {"--keychain", "file", "app_info"},
      {"--origin", "https://pellaro.test/api", "app_info"},
      {"--origin", "ftp://pellaro.test", "app_info"},
      {"--cafile", (dir / "missing.pem").string(), "app_info"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ToolRun run = invoke(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("usage: pellaro-invoke"), std::string::npos) << run.err;
  }
}

// The whole update by hand: the check finds the installer, update_install replaces the bundle that
// --exe lies in, and the restart is printed instead of done.
TEST_F(InvokeTest, UpdateInstallAfterVersionCheckPrintsTheRestart) {
  if (auto missing = pellaro::testing::missing_image_tools()) GTEST_SKIP() << *missing;
  namespace t = pellaro::testing;
  const fs::path bundle = t::make_bundle(dir / "Applications", "1.0");
  t::make_bundle(dir / "content", "2.0");
  ASSERT_TRUE(t::make_squashfs(dir / "content", dir / "installer"));
  const std::string installer = read_text(dir / "installer");

  t::TestService service;
  service.serve("/d/Pellaro.dmg", installer);
  service.on_get("/api/apps/pellaro-desktop/version.php", [&](const t::Recorded&) {
    return t::Answer::json(200, R"({"latest_version":"2.0","downloads":{"macos":{"url":"/d/Pellaro.dmg","size":)" +
                                    std::to_string(installer.size()) + R"(,"sha256":")" +
                                    t::sha256_hex(installer) + R"("}}})");
  });
  std::ofstream(dir / "ca.pem") << service.config().extra_roots_pem;

  const char* saved = std::getenv("TMPDIR");
  const std::string saved_tmpdir = saved ? saved : "";
  setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  ToolRun run = invoke({"--events", "--origin", service.origin(), "--cafile", (dir / "ca.pem").string(), "--exe",
                        t::bundle_program(bundle).string(), "version_check", "update_install"});
  if (saved) setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  else unsetenv("TMPDIR");

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "ok {\"status\":\"update_required\",\"latest_version\":\"2.0\",\"can_update\":true}\n");
  const std::string size = std::to_string(installer.size());
  const std::string ending = "event update-progress {\"phase\":\"restarting\",\"downloaded\":" + size +
                             ",\"total\":" + size + "}\nevent restart " +
                             fs::canonical(t::bundle_program(bundle)).string() + "\n";
  EXPECT_TRUE(run.err.ends_with(ending)) << run.err;
  EXPECT_EQ(read_text(bundle / "Contents/Resources/version.txt"), "2.0");
}

}  // namespace
