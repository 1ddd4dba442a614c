// Runs the pellaro-invoke binary the way a developer would and reads what it prints.
#include <fcntl.h>
#include <spawn.h>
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
#include <vector>

#include "build_config.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int status = -1;  // exit status, -1 when the tool did not exit normally
  std::string out;
  std::string err;
};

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

  // Runs the tool with `arguments` (no shell involved), stdout and stderr captured in files.
  ToolRun invoke(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{PELLARO_INVOKE_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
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
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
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
  ToolRun run = invoke({"app_info"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "ok {\"platform\":\"macos\",\"version\":\"1.0.9\",\"website\":\"" + website + "\"}\n");

  run = invoke({"--origin", "http://127.0.0.1:8443/", "app_info"});
  EXPECT_EQ(run.out, "ok {\"platform\":\"macos\",\"version\":\"1.0.9\",\"website\":\"http://127.0.0.1:8443\"}\n");
}

TEST_F(InvokeTest, CommandsOfOneRunShareTheDataFolder) {
  const std::string data = (dir / "data").string();
  ToolRun run = invoke({"--data-dir", data, "settings_set_download_limit", R"({"mbps":20})", "settings_get"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "ok {\"download_limit_mbps\":20}\nok {\"download_limit_mbps\":20}\n");
  EXPECT_EQ(read_text(dir / "data" / "settings.json"), "{\n  \"download_limit_mbps\": 20\n}");
}

TEST_F(InvokeTest, ErrorAnswersArePrintedAndTheRunStillSucceeds) {
  ToolRun run = invoke({"--data-dir", dir.string(), "no_such_command", "settings_set_download_limit",
                    R"({"mbps":-1})", "settings_set_download_limit", R"({"mbps":10001})", "settings_get"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "error \"Command no_such_command not found\"\n"
            "error \"invalid args `mbps` for command `settings_set_download_limit`: invalid value: "
            "integer `-1`, expected u32\"\n"
            "error {\"code\":\"invalid\",\"message\":\"Choose a limit up to 10000 Mbps.\"}\n"
            "ok {\"download_limit_mbps\":0}\n");
}

TEST_F(InvokeTest, OpenWebsiteRunsTheGivenOpener) {
  ToolRun run = invoke({"--origin", "https://pellaro.test", "--opener", opener_script(0), "open_website",
                    R"({"path":"/terms"})"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "ok null\n");
  EXPECT_EQ(read_text(dir / "opened"), "https://pellaro.test/terms\n");

  run = invoke({"--origin", "https://pellaro.test", "--opener", opener_script(3), "open_website",
                R"({"path":"/apps"})"});
  EXPECT_EQ(run.out.rfind("error {\"code\":\"browser\",\"message\":", 0), 0u) << run.out;
}

TEST_F(InvokeTest, AcceptedOptions) {
  for (const char* keychain : {"memory", "system"}) {
    ToolRun run = invoke({"--keychain", keychain, "--events", "--data-dir=" + dir.string(), "settings_get"});
    EXPECT_EQ(run.status, 0) << keychain << ": " << run.err;
    EXPECT_EQ(run.out, "ok {\"download_limit_mbps\":0}\n");
  }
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

}  // namespace
