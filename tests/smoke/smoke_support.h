#pragma once
// What the smoke tests share: child processes, an X server (Xvfb) and WebKitWebDriver, which
// starts pellaro-smoke-host (the launcher with test-only additions) with --automation, and
// scripts run in the page through the WebDriver protocol. Header-only: the tests' build takes
// the *_test.cpp files of this folder, and every helper here is inline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace pellaro::smoke {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Generous bounds on start-up; no test relies on anything happening quickly.
inline constexpr auto start_timeout = 60s;

// A port the system just handed out and that nobody holds now.
inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

inline fs::path build_tests_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// This process's environment with `overrides` ("NAME=value") in place of the same names.
inline std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> entries(overrides);
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || o.substr(0, o.find('=')) == name;
    if (!replaced) entries.emplace_back(entry);
  }
  return entries;
}

// argv-style pointers into `texts`, ending with a null pointer.
inline std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// A child process, ended (by its own pid) when the test ends.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& extra_env,
        posix_spawn_file_actions_t* actions = nullptr) {
    std::vector<std::string> env_text = environment_with(extra_env);
    auto args = pointers(argv);
    auto env = pointers(env_text);
    if (posix_spawnp(&pid_, args[0], actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Whether it has ended; it stays to be collected by wait().
  bool ended() const {
    siginfo_t info{};
    return pid_ > 0 && waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  // Waits for it to end and returns its exit status, -1 when it did not exit normally.
  int wait() {
    int status = 0;
    const bool exited = pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status);
    pid_ = -1;
    return exited ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a tool to its end with `extra_env` and returns its standard output.
inline std::string run_tool(std::vector<std::string> argv, const std::vector<std::string>& extra_env) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> env_text = environment_with(extra_env);
  auto args = pointers(argv);
  auto env = pointers(env_text);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string output;
  char buffer[65536];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  close(pipe_fds[0]);
  if (spawned == 0) waitpid(pid, nullptr, 0);
  return output;
}

// Reads one line that a child writes to the pipe whose write end it was given; the line ends
// at a newline or when the child closes the pipe.
inline std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Waits until `ready` holds, for at most `timeout`.
template <class Ready>
bool wait_until(Ready ready, std::chrono::steady_clock::duration timeout = start_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// An X server, a WebDriver and the launcher it started. Subclasses add to driver_env_ (seen by
// the driver and the launcher it starts) and to session_args_ before SmokeTest::SetUp runs.
class SmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = fs::temp_directory_path() / ("pellaro-smoke-" + std::to_string(getpid()));
    fs::create_directories(data_dir_);
    start_display();
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    start_driver();
  }

  void TearDown() override {
    end_session();
    driver_.reset();
    driver_process_.reset();
    display_process_.reset();
    std::error_code ignored;
    fs::remove_all(data_dir_, ignored);
  }

  void start_display() {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // Xvfb picks a free display and writes its number to the descriptor given. Without
    // -noreset the server starts afresh whenever its last client leaves, and a connection made
    // meanwhile fails: the launcher starting while a tool has just looked at the screen could
    // not open the display.
    display_process_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0",
                                 "1600x1000x24", "-nolisten", "tcp", "-noreset"},
        std::vector<std::string>{}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    const std::string number = read_line(pipe_fds[0]);
    close(pipe_fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }

  void start_driver() {
    // A free port for the driver: taken from the system, then handed over.
    port_ = free_port();
    ASSERT_GT(port_, 0);
    std::vector<std::string> env{"DISPLAY=" + display_, "XDG_DATA_HOME=" + data_dir_.string(),
                                 "ASAN_OPTIONS=detect_leaks=0", "GDK_BACKEND=x11",
                                 // No accessibility bridge: on a loaded machine its registry can take
                                 // minutes to start, and GTK blocks the window's main loop on it.
                                 "NO_AT_BRIDGE=1"};
    env.insert(env.end(), driver_env_.begin(), driver_env_.end());
    // The launcher writes to the driver's output, which a test may want to read.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!driver_output_.empty())
      posix_spawn_file_actions_addopen(&actions, 1, driver_output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    driver_process_ = std::make_unique<Child>(
        std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_)}, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(driver_process_->started());
    driver_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    driver_->set_read_timeout(120, 0);
    const bool answered = wait_until([&] {
      auto status = driver_->Get("/status");
      return status && status->status == 200;
    });
    ASSERT_TRUE(answered) << "WebKitWebDriver did not answer";
  }

  json new_session(const std::vector<std::string>& extra_args = {}) {
    std::vector<std::string> args{"--automation"};
    args.insert(args.end(), session_args_.begin(), session_args_.end());
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    const json body = {
        {"capabilities",
         {{"alwaysMatch",
           {{"pageLoadStrategy", "none"},
            {"webkitgtk:browserOptions",
             {{"binary", host_program().string()}, {"args", args}}}}}}}};
    auto response = driver_->Post("/session", body.dump(), "application/json");
    if (!response) return json{{"error", "no answer from the driver"}};
    json answer = json::parse(response->body, nullptr, false);
    if (answer.contains("value") && answer["value"].contains("sessionId"))
      session_ = answer["value"]["sessionId"].get<std::string>();
    return answer;
  }

  void start_session() {
    const json answer = new_session();
    ASSERT_FALSE(session_.empty()) << answer.dump();
    wait_for_page();
  }

  // Ends the WebDriver session, which closes the launcher's window and so ends the launcher.
  void end_session() {
    if (!session_.empty()) driver_->Delete("/session/" + session_);
    session_.clear();
  }

  // Runs an async script in the page; it ends by calling its last argument.
  json run_async(const std::string& script, const json& args = json::array()) {
    auto response = driver_->Post("/session/" + session_ + "/execute/async",
                                  json{{"script", script}, {"args", args}}.dump(), "application/json");
    if (!response) return json{{"driver_error", "no answer"}};
    json answer = json::parse(response->body, nullptr, false);
    if (response->status != 200) return json{{"driver_error", answer}};
    return answer["value"];
  }

  // The outcome of window.pellaro.invoke as {ok, value | error}.
  json invoke(const std::string& command, const json& args = json::object()) {
    return run_async(R"(const [cmd, args, done] = arguments;
      window.pellaro.invoke(cmd, args).then((value) => done({ok: true, value}),
                                            (error) => done({ok: false, error}));)",
                     json::array({command, args}));
  }

  void wait_for_page() {
    const bool booted = wait_until([&] {
      const json state = run_async(R"(arguments[0]({ready: document.readyState,
          bridge: typeof window.pellaro, rendered: !!document.querySelector('#root > *')}))");
      return state.is_object() && state.value("ready", "") == "complete" && state.value("bridge", "") == "object" &&
             state.value("rendered", false);
    });
    ASSERT_TRUE(booted) << "the page did not boot";
  }

  // Clicks the first element that the XPath `path` finds, as a user would (WebDriver's own
  // pointer input); false when there is no such element or the click is refused.
  bool click(const std::string& path) {
    auto found = driver_->Post("/session/" + session_ + "/element",
                               json{{"using", "xpath"}, {"value", path}}.dump(), "application/json");
    if (!found || found->status != 200) return false;
    const json element = json::parse(found->body, nullptr, false);
    if (!element.contains("value") || !element["value"].is_object() || element["value"].empty()) return false;
    const std::string id = element["value"].begin().value().get<std::string>();
    auto clicked = driver_->Post("/session/" + session_ + "/element/" + id + "/click", "{}", "application/json");
    return clicked && clicked->status == 200;
  }

  std::string x(const std::vector<std::string>& argv) { return run_tool(argv, {"DISPLAY=" + display_}); }

  // The page as the web view draws it, saved as smoke-screenshots/<name>.png beside the test
  // binaries, so that a person can look at it.
  void save_screenshot(const std::string& name) {
    const fs::path folder = build_tests_dir().parent_path() / "smoke-screenshots";
    fs::create_directories(folder);
    // Two frames drawn after the state the test waited for: the picture shows that state, not a
    // frame half redrawn.
    run_async("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](null)))");
    // Drawing on the CPU, the driver's screenshot waits for the next frame the view presents,
    // and a page at rest presents none: a one-pixel mark in the corner (at 1/255 opacity, so it
    // does not show) changes every 50 ms until the picture is taken.
    run_async(
        "const mark = document.createElement('div'); mark.id = 'smoke-repaint-mark';"
        "mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;';"
        "let on = false;"
        "mark.dataset.timer = setInterval(() => { on = !on; mark.style.background = on ? '#00000001' : 'transparent'; }, 50);"
        "document.body.appendChild(mark); arguments[0](null)");
    auto answer = driver_->Get("/session/" + session_ + "/screenshot");
    run_async(
        "const mark = document.getElementById('smoke-repaint-mark');"
        "if (mark) { clearInterval(Number(mark.dataset.timer)); mark.remove(); } arguments[0](null)");
    ASSERT_TRUE(answer && answer->status == 200)
        << name << ": " << (answer ? std::to_string(answer->status) + " " + answer->body : httplib::to_string(answer.error()));
    const json shot = json::parse(answer->body, nullptr, false);
    ASSERT_TRUE(shot.contains("value") && shot["value"].is_string()) << name;
    const fs::path encoded = data_dir_ / (name + ".b64");
    std::ofstream(encoded) << shot["value"].get<std::string>();
    run_tool({"sh", "-c", "base64 -d \"$0\" > \"$1\"", encoded.string(), (folder / (name + ".png")).string()}, {});
    EXPECT_GT(fs::file_size(folder / (name + ".png")), 0u) << name;
  }

  // The launcher program the driver starts: the smoke host beside the tests unless a test put
  // another in host_program_.
  fs::path host_program() const {
    return host_program_.empty() ? build_tests_dir() / "pellaro-smoke-host" : host_program_;
  }

  fs::path data_dir_;
  std::string display_;
  int port_ = 0;
  std::vector<std::string> driver_env_;
  std::vector<std::string> session_args_;
  fs::path host_program_;
  fs::path driver_output_;  // where the driver's standard output goes; empty: the test's own
  std::unique_ptr<Child> display_process_;
  std::unique_ptr<Child> driver_process_;
  std::unique_ptr<httplib::Client> driver_;
  std::string session_;
};

}  // namespace pellaro::smoke
