#pragma once
// Runs the pellaro-invoke binary against a test service that signs in at once and offers games
// whose builds the test makes, and reads back what the tool left in its data folder.
//
//   ToolTest: service() offers builds; tool({"game_install", R"({"slug":"quest"})"}) signs in,
//   lists the games and runs the commands in one process, with its events on a pipe that a test
//   may watch to kill the process at a chosen moment.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "games/installed.h"
#include "support/test_bytes.h"
#include "support/test_service.h"
#include "zip/directory.h"
#include "zip/source.h"
#include "zip/zip_writer.h"

#ifndef PELLARO_INVOKE_PATH
#error "PELLARO_INVOKE_PATH must name the built pellaro-invoke"
#endif

extern char** environ;

namespace pellaro::testing {

namespace stdfs = std::filesystem;

struct GameFile {
  std::string rel;  // path inside the game folder
  std::string data;
  std::uint32_t mode = 0644;
};

// One build of a game as the service offers it: its files under the archive's top folder
// "<Name>/" (as an archive made by zipping a folder has it), its program "start.sh".
struct GameBuild {
  std::string slug;
  std::string version;
  std::vector<GameFile> files;
  std::string archive = {};

  std::string path() const { return "/files/" + slug + "-" + version + ".zip"; }
};

inline bool holds(const GameBuild& build, std::string_view rel) {
  return std::any_of(build.files.begin(), build.files.end(), [&](const GameFile& file) { return file.rel == rel; });
}

inline GameBuild make_build(std::string slug, std::string version, std::vector<GameFile> files) {
  GameBuild build{std::move(slug), std::move(version), std::move(files)};
  std::vector<zip_writer::Entry> entries{zip_writer::unix_folder("Game/")};
  for (const GameFile& file : build.files)
    entries.push_back(zip_writer::unix_file("Game/" + file.rel, file.data, file.mode));
  entries.push_back(zip_writer::unix_file("__MACOSX/Game/._start.sh", "litter"));
  build.archive = zip_writer::make_zip(entries);
  return build;
}

inline std::string start_script(const std::string& version) {
  return "#!/bin/sh\necho build " + version + "\n";
}

// A file's kind, content digest, size and execute bits, without following links; what a folder
// holds is compared through these.
inline std::string describe_file(const stdfs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return sha256_hex(bytes.str()).substr(0, 16) + " " + std::to_string(info.st_size) + " bytes x" +
         std::to_string(info.st_mode & 0111);
}

inline std::map<std::string, std::string> describe_folder(const stdfs::path& root) {
  std::map<std::string, std::string> found;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) found[stdfs::relative(it->path(), root).string()] = describe_file(it->path());
  return found;
}

// What the game folder must hold after installing the build: each file with its content and
// the execute bits of its mode.
inline std::map<std::string, std::string> expected_folder(const GameBuild& build) {
  std::map<std::string, std::string> expected;
  for (const GameFile& file : build.files)
    expected[file.rel] = sha256_hex(file.data).substr(0, 16) + " " + std::to_string(file.data.size()) +
                         " bytes x" + std::to_string(file.mode & 0111);
  return expected;
}

// The byte range [local header, data end) of each entry of the archive, by name.
inline std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> entry_ranges(const std::string& archive) {
  zip::MemorySource source(zip_writer::bytes_of(archive));
  auto directory = zip::read_directory(source);
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ranges;
  if (directory)
    for (const auto& entry : directory->entries) ranges[entry.name] = {entry.local_header_offset, entry.data_end};
  return ranges;
}

// The service: sign-in approves at once, the catalogue lists the builds offered last, and each
// build's archive is served with honest ranges.
class GameService {
 public:
  GameService() {
    service_.on_post("/api/link.php", [](const Recorded&) {
      return Answer::json(200, R"({"success":true,"status":"approved","app_token":"tok-1","account_id":7,)"
                               R"("username":"tester","email":null,"preferred_language":"en"})");
    });
    service_.on_post("/api/app/games.php", [this](const Recorded&) {
      std::lock_guard lock(mutex_);
      nlohmann::json games = nlohmann::json::array();
      for (const auto& [slug, build] : offered_)
        games.push_back({{"slug", slug},
                         {"name", slug},
                         {"build",
                          {{"version", build.version},
                           {"download_url", build.path()},
                           {"size", build.archive.size()},
                           {"sha256", sha256_hex(build.archive)},
                           {"executable", "start.sh"}}}});
      return Answer::json(200, nlohmann::json{{"success", true}, {"games", games}}.dump());
    });
  }

  // Lists the build in the catalogue in place of the game's earlier one.
  void offer(const GameBuild& build) {
    service_.serve(build.path(), build.archive);
    std::lock_guard lock(mutex_);
    offered_.insert_or_assign(build.slug, build);
  }

  // The Range headers of the requests for the build's archive, in order.
  std::vector<std::string> ranges_asked(const GameBuild& build) const {
    std::vector<std::string> ranges;
    for (const Recorded& request : service_.requests_to(build.path()))
      ranges.push_back(request.header("Range").value_or("<whole>"));
    return ranges;
  }

  TestService& test_service() { return service_; }
  const TestService& test_service() const { return service_; }

 private:
  TestService service_;
  std::mutex mutex_;
  std::map<std::string, GameBuild> offered_;
};

struct ToolRun {
  int status = -1;      // exit status; -1 when the tool did not exit normally
  bool killed = false;  // ended by SIGKILL
  std::string out;
  std::vector<std::string> events;  // the "event …" lines, in order
};

// One running pellaro-invoke, its events coming through a pipe.
class ToolProcess {
 public:
  ToolProcess(const std::vector<std::string>& arguments, const stdfs::path& out_path) : out_path_(out_path) {
    std::vector<std::string> all{PELLARO_INVOKE_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    if (spawned != 0) {
      ::close(pipe_ends[0]);
      throw std::runtime_error("posix_spawn failed");
    }
    events_ = ::fdopen(pipe_ends[0], "r");
  }
  ~ToolProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      finish();
    }
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Reads what the tool prints on its error output until it ends, handing each line to `seen`.
  void read_lines(const std::function<void(const std::string&)>& seen = {}) {
    char* line = nullptr;
    std::size_t capacity = 0;
    for (ssize_t length; (length = ::getline(&line, &capacity, events_)) > 0;) {
      std::string text(line, static_cast<std::size_t>(length));
      if (text.back() == '\n') text.pop_back();
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(text);
      }
      if (seen) seen(text);
    }
    std::free(line);
  }

  // SIGKILL, once; the process may already have ended (it stays a zombie until finish()).
  void kill_now() {
    std::lock_guard lock(mutex_);
    if (!kill_sent_ && pid_ > 0) ::kill(pid_, SIGKILL);
    kill_sent_ = true;
  }

  // Waits for the end (after read_lines has seen the end of the output).
  ToolRun finish() {
    ToolRun run;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
      if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
      run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    pid_ = -1;
    if (events_) ::fclose(events_);
    events_ = nullptr;
    std::ifstream in(out_path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    run.out = out.str();
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_)
      if (line.starts_with("event ")) run.events.push_back(line);
    return run;
  }

 private:
  stdfs::path out_path_;
  pid_t pid_ = -1;
  std::FILE* events_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  bool kill_sent_ = false;
};

// The payload of a "game-progress" event line, or nothing for any other line.
inline std::optional<nlohmann::json> game_progress(const std::string& line) {
  constexpr std::string_view prefix = "event game-progress ";
  if (!line.starts_with(prefix)) return std::nullopt;
  return nlohmann::json::parse(line.substr(prefix.size()));
}

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() {
    std::string pattern = (stdfs::temp_directory_path() / "pellaro-resume-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    data = root / "data";
    std::ofstream(root / "ca.pem") << service.test_service().config().extra_roots_pem;
  }
  ~ToolTest() override { stdfs::remove_all(root); }

  // The tool's arguments: sign in, list the games, then `commands`.
  std::vector<std::string> arguments(const std::vector<std::string>& commands) const {
    std::vector<std::string> all{"--data-dir", data.string(), "--origin", service_origin(), "--cafile",
                                 (root / "ca.pem").string(), "--keychain", "memory", "--events",
                                 "link_poll", R"({"deviceToken":"dev-1"})", "games_list"};
    all.insert(all.end(), commands.begin(), commands.end());
    return all;
  }
  std::string service_origin() const { return service.test_service().origin(); }

  // Runs the commands to their end.
  ToolRun tool(const std::vector<std::string>& commands) {
    ToolProcess process(arguments(commands), root / "stdout");
    process.read_lines();
    return process.finish();
  }

  // Runs the commands and kills the tool with SIGKILL once `kill_when` holds for a line it
  // printed, after `delay` (which lets the kill land anywhere between two events).
  ToolRun tool_killed(const std::vector<std::string>& commands,
                      const std::function<bool(const std::string&)>& kill_when,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    ToolProcess process(arguments(commands), root / "stdout");
    bool triggered = false;
    process.read_lines([&](const std::string& line) {
      if (triggered || !kill_when(line)) return;
      triggered = true;
      std::this_thread::sleep_for(delay);
      process.kill_now();
    });
    return process.finish();
  }

  static std::vector<std::string> install(const std::string& slug) {
    return {"game_install", R"({"slug":")" + slug + R"("})"};
  }
  static std::vector<std::string> verify(const std::string& slug) {
    return {"game_verify", R"({"slug":")" + slug + R"("})"};
  }

  stdfs::path games() const { return data / "games"; }
  stdfs::path game_folder(const std::string& slug) const { return games() / slug; }

  // The last answer the tool printed.
  static std::string last_answer(const ToolRun& run) {
    std::string out = run.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out.substr(out.rfind('\n') + 1);
  }

  // The start of the answer to an install of the build (the size on disk follows).
  static std::string installed_answer(const GameBuild& build) {
    return R"(ok {"version":")" + build.version + R"(","executable":"start.sh","size_on_disk":)";
  }

  // What the data folder must hold once the build is installed: the game folder equal to the
  // build file by file, its record and manifest, no staging folder of the game.
  void expect_installed(const GameBuild& build) {
    EXPECT_EQ(describe_folder(game_folder(build.slug)), expected_folder(build));
    auto records = fs::read_record<InstalledGames>(data / "installed.json");
    ASSERT_TRUE(records.ok()) << records.error().message;
    ASSERT_TRUE(records->contains(build.slug));
    EXPECT_EQ(records->at(build.slug).version, build.version);
    auto manifest = fs::read_record<Manifest>(data / "manifests" / (build.slug + ".json"));
    ASSERT_TRUE(manifest.ok()) << manifest.error().message;
    Manifest expected{build.version, {}, {}};
    for (const GameFile& file : build.files) expected.files[file.rel] = {file.data.size(), zip_writer::crc_of(file.data)};
    EXPECT_EQ(*manifest, expected);
    for (const char* staging : {".download", ".patch"})
      EXPECT_FALSE(stdfs::exists(games() / ("." + build.slug + staging))) << staging;
  }

  // What must hold at any moment, killed or not: "installed.json" and every manifest parse, the
  // earlier records are all there, and every file a manifest lists is on disk as listed (an
  // update trusts those sizes and checksums without reading the files). The one exception is a
  // file that left the build being installed (`target`): the manifest lists it until it is gone,
  // so that a stopped run still removes it, and removing it and putting the new manifest in place
  // are two steps; a stop between them leaves it listed but absent, which no update trusts (it
  // checks each file's kind and size on disk).
  void expect_records_hold(const InstalledGames& earlier, const GameBuild* target = nullptr) {
    auto records = fs::read_record<InstalledGames>(data / "installed.json");
    ASSERT_TRUE(records.ok()) << records.error().message;
    for (const auto& [slug, record] : earlier) {
      ASSERT_TRUE(records->contains(slug)) << slug;
      EXPECT_EQ(records->at(slug), record) << slug;
    }
    if (!stdfs::exists(data / "manifests")) return;
    for (const auto& item : stdfs::directory_iterator(data / "manifests")) {
      if (item.path().extension() != ".json") continue;  // a write cut short leaves its ".tmp"
      auto manifest = fs::read_record<Manifest>(item.path());
      ASSERT_TRUE(manifest.ok()) << item.path() << ": " << manifest.error().message;
      const stdfs::path folder = games() / item.path().stem();
      for (const auto& [rel, listed] : manifest->files) {
        if (target && item.path().stem() == target->slug && !holds(*target, rel) &&
            !stdfs::exists(stdfs::symlink_status(folder / rel)))
          continue;
        auto bytes = fs::read_file(folder / rel);
        ASSERT_TRUE(bytes.ok()) << rel << " is listed in " << item.path() << " but cannot be read";
        const std::pair<std::uint64_t, std::uint32_t> on_disk{bytes->size(), zip_writer::crc_of(*bytes)};
        EXPECT_EQ(on_disk, listed)
            << rel << " is not on disk as " << item.path() << " lists it";
      }
    }
  }

  // Replaces the data folder with a copy of `from` (a state saved earlier).
  void restore_data(const stdfs::path& from) {
    stdfs::remove_all(data);
    stdfs::copy(from, data, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  }
  void save_data(const stdfs::path& to) {
    stdfs::remove_all(to);
    stdfs::copy(data, to, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  }

  GameService service;
  stdfs::path root;
  stdfs::path data;  // the tool's application-data folder
};

}  // namespace pellaro::testing
