#pragma once
// The smoke tests that run the launcher against the sample service (tools/sample-service) on a
// port of its own: the service, a private Secret Service keychain (gnome-keyring-daemon on a
// private D-Bus session, unlocked with a throw-away password) and a stand-in for the browser
// that records the addresses it is given.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "smoke_support.h"

namespace pellaro::smoke {

inline const std::string sign_in_button = "//button[normalize-space()='Sign in with Pellaro']";

inline std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A D-Bus session bus of our own with gnome-keyring's secret store on it; nothing of the
// user's desktop is touched.
class PrivateKeyring {
 public:
  explicit PrivateKeyring(const fs::path& root) : root_(root) {
    for (const char* folder : {"run", "data"}) fs::create_directories(root_ / folder);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    start_bus();
    if (!address_.empty()) start_keyring();
  }

  // "DBUS_SESSION_BUS_ADDRESS=…" for the processes that use this keyring.
  std::string bus_variable() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

  bool ready() const {
    return run_tool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                    {bus_variable()})
               .find("boolean true") != std::string::npos;
  }

  // How many items hold the launcher's app token (service and account attributes).
  int app_token_items() const {
    const std::string reply =
        run_tool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                  "org.freedesktop.Secret.Service.SearchItems",
                  "dict:string:string:service,com.pellaro.launcher,account,app_token"},
                 {bus_variable()});
    if (reply.find("method return") == std::string::npos) return -1;
    int count = 0;
    for (std::size_t at = 0; (at = reply.find("object path", at)) != std::string::npos; ++at) ++count;
    return count;
  }

 private:
  void start_bus() {
    int address_pipe[2];
    if (pipe(address_pipe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, address_pipe[0]);
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(address_pipe[1]),
                                 "--address=unix:path=" + (root_ / "bus").string()},
        std::vector<std::string>{}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(address_pipe[1]);
    address_ = read_line(address_pipe[0]);
    close(address_pipe[0]);
  }

  void start_keyring() {
    int password_pipe[2];
    if (pipe(password_pipe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, password_pipe[0], 0);
    posix_spawn_file_actions_addclose(&actions, password_pipe[1]);
    // --unlock reads the password from standard input and makes (or opens) the login keyring,
    // the default collection.
    keyring_ = std::make_unique<Child>(
        std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"},
        std::vector<std::string>{bus_variable(), "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                 "XDG_DATA_HOME=" + (root_ / "data").string(), "HOME=" + root_.string()},
        &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(password_pipe[0]);
    const std::string password = "throw-away";
    const bool written = write(password_pipe[1], password.data(), password.size()) == ssize_t(password.size());
    close(password_pipe[1]);
    if (!written) keyring_.reset();
  }

  fs::path root_;
  std::string address_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> keyring_;
};

// pellaro-sample-service on a free port, with its authority in a folder of the test and its
// request log (a line per answer, with the bytes of its body) in requests.log beside it.
class SampleServiceProcess {
 public:
  explicit SampleServiceProcess(const fs::path& state, const std::vector<std::string>& options = {})
      : state_(state) {
    std::string line = run_tool({program(), "--state", state.string(), "--init"}, {});
    if (!line.empty() && line.back() == '\n') line.pop_back();
    authority_ = line;
    port_ = free_port();
    start(options);
  }

  // Stops the service and starts it again on the same port and folder with `options`, as when
  // the service publishes something new: the signed-in sessions are kept.
  void restart(const std::vector<std::string>& options) {
    process_.reset();
    start(options);
  }

  fs::path request_log() const { return state_ / "requests.log"; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const fs::path& authority() const { return authority_; }

  // A client that trusts the service only through its authority, as a browser told of it would.
  std::unique_ptr<httplib::SSLClient> browser() const {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
    client->set_ca_cert_path(authority_.string());
    client->enable_server_certificate_verification(true);
    return client;
  }

  bool ready() const {
    auto answer = browser()->Get("/api/apps/pellaro-desktop/version.php");
    return answer && answer->status == 200;
  }

  // What the link page's form posts when the person chooses Link Account.
  int approve(const std::string& code) const {
    auto answer = browser()->Post("/link", "code=" + code + "&action=approve", "application/x-www-form-urlencoded");
    return answer ? answer->status : 0;
  }

 private:
  static std::string program() {
    return (build_tests_dir().parent_path() / "tools" / "pellaro-sample-service").string();
  }

  void start(const std::vector<std::string>& options) {
    // Its log goes to a file beside its state, not into the test's output; a restarted service
    // adds to it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, request_log().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> argv{program(), "--state", state_.string(), "--port", std::to_string(port_)};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<Child>(argv, std::vector<std::string>{}, &actions);
    posix_spawn_file_actions_destroy(&actions);
  }

  fs::path state_;
  fs::path authority_;
  int port_ = 0;
  std::unique_ptr<Child> process_;
};

// A launcher against the sample service on a port of its own, with a private keychain and a
// stand-in for the browser; `sign_in()` signs in as the person at the browser would.
class SampleServiceSmoke : public SmokeTest {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pellaro-sample-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;

    keyring_ = std::make_unique<PrivateKeyring>(root_ / "keyring");
    ASSERT_TRUE(wait_until([&] { return keyring_->ready(); })) << "gnome-keyring-daemon did not start";
    service_ = std::make_unique<SampleServiceProcess>(root_ / "service", service_options_);
    ASSERT_TRUE(fs::exists(service_->authority())) << "the sample service made no authority";
    ASSERT_TRUE(wait_until([&] { return service_->ready(); })) << "the sample service did not answer";

    // The browser the launcher opens: a stand-in that records the address it was given.
    fs::create_directories(root_ / "bin");
    std::ofstream(root_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file().string()
                                              << "'\n";
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);

    driver_env_.insert(driver_env_.end(), {keyring_->bus_variable(), "PATH=" + (root_ / "bin").string() + ":" + getenv("PATH"),
                                           "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"});
    session_args_ = {"--service-origin", service_->origin(), "--extra-root", service_->authority().string()};
    SmokeTest::SetUp();
  }

  void TearDown() override {
    SmokeTest::TearDown();
    service_.reset();
    keyring_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path opened_file() const { return root_ / "opened"; }
  fs::path profile_file() const { return data_dir_ / "com.pellaro.launcher" / "profile.json"; }

  // What the page shows: the sign-in button, the sign-in code, the signed-in account's name.
  json page_state() {
    return run_async(R"(const text = (selector) => document.querySelector(selector)?.textContent ?? null;
      arguments[0]({
        signInOffered: [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Sign in with Pellaro'),
        code: [...document.querySelectorAll('.code .code-box')].map((box) => box.textContent).join(''),
        account: text('.account-chip .account-name'),
        alert: text('[role=alert]')}))");
  }

  // Waits until the page shows what `shows` looks for; returns the last state seen.
  template <class Shows>
  json wait_for_page_state(Shows shows) {
    json state;
    wait_until([&] {
      state = page_state();
      return state.is_object() && shows(state);
    });
    return state;
  }

  // Starts the launcher and signs in: the sign-in button, the code the page shows approved on
  // the link page. Ends with the signed-in layout showing.
  void sign_in() {
    start_session();
    json state = wait_for_page_state(offers_sign_in);
    ASSERT_TRUE(offers_sign_in(state)) << state.dump();
    ASSERT_TRUE(click(sign_in_button));
    state = wait_for_page_state([](const json& s) { return s["code"].get<std::string>().size() == 6; });
    const std::string code = state["code"];
    ASSERT_EQ(code.size(), 6u) << state.dump();
    ASSERT_EQ(service_->approve(code), 200);
    state = wait_for_page_state([](const json& s) { return signed_in(s) || shows_error(s); });
    ASSERT_TRUE(signed_in(state)) << state.dump();
  }

  static bool signed_in(const json& state) { return state["account"].is_string(); }
  static bool offers_sign_in(const json& state) { return state["signInOffered"] == true; }
  static bool shows_error(const json& state) { return state["alert"].is_string(); }

  fs::path root_;
  std::vector<std::string> service_options_;  // set by a subclass before SetUp
  std::unique_ptr<PrivateKeyring> keyring_;
  std::unique_ptr<SampleServiceProcess> service_;
};

}  // namespace pellaro::smoke
