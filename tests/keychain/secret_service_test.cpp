/*
 * Runs SecretServiceKeychain against a private dbus-daemon and gnome-keyring-daemon that
 * PrivateKeyring starts once per suite. PrivateKeyring points XDG_RUNTIME_DIR, XDG_DATA_HOME, HOME
 * and DBUS_SESSION_BUS_ADDRESS of this process at a temporary folder, so the keychain reaches that
 * bus. TearDown deletes both accounts a test may add, so every test starts without items. The
 * unavailable case runs in a death-test child with a bus address that leads nowhere.
 */
#include "platform/keychain_secret.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// Children get environ, so they see the variables PrivateKeyring set with setenv.
extern char** environ;

namespace pellaro::platform {
namespace {

namespace stdfs = std::filesystem;
namespace s = keychain_status;

// Starts `argv` with its standard input fed from `input`, its standard output captured into
// `output_fd` when given, and everything else it prints dropped: a daemon must never hold on to
// the test runner's own output. Throws when it cannot start.
pid_t start(const std::vector<std::string>& argv, const std::string& input, int* output_fd) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (output_fd) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Without closing in[1] in the child, the child would hold the pipe's write end itself and never
  // see end of input on standard input.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for args[0]; args point into argv's strings, which outlive the
  // call.
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  // An empty input writes nothing, and closing in[1] then gives the child end of input.
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) throw std::runtime_error("write failed");
  ::close(in[1]);
  // The caller owns out[0] and must close it.
  if (output_fd) *output_fd = out[0];
  else ::close(out[0]);
  return pid;
}

// Stops at the first newline, which it drops, or at end of input. dbus-daemon keeps its output
// open while it runs, so read_all would wait for it to exit.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Reads until end of input, which comes once dbus-send exits.
std::string read_all(int fd) {
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// Whether some program owns `name` on the session bus now.
bool bus_name_owned(const std::string& name) {
  int output = -1;
  // With --print-reply, a reply of "boolean true" means owned; a failing dbus-send prints no such
  // reply, so the answer is false.
  const pid_t asking = start({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                             "", &output);
  const std::string reply = read_all(output);
  ::close(output);
  ::waitpid(asking, nullptr, 0);
  return reply.find("boolean true") != std::string::npos;
}

// A pid of 0 means never started; kill(0) would signal the whole process group, hence the guard.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// A D-Bus session of our own with gnome-keyring-daemon on it, unlocked with a throw-away
// password, its files in a temporary folder. Nothing of the user's desktop is touched. Both
// daemons run in the foreground as our children and are stopped by their ids.
class PrivateKeyring {
 public:
  PrivateKeyring() {
    std::string pattern = (stdfs::temp_directory_path() / "pellaro-keyring-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* sub : {"run", "data", "home"}) stdfs::create_directory(root_ / sub);
    // The XDG Base Directory specification wants the runtime folder accessible only to its owner.
    stdfs::permissions(root_ / "run", stdfs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);

    int address_fd = -1;
    // --print-address=1 writes the bus address to standard output, captured in address_fd; the
    // socket lives inside root_.
    bus_ = start({"dbus-daemon", "--session", "--nofork", "--print-address=1",
                  "--address=unix:path=" + (root_ / "bus").string()},
                 "", &address_fd);
    const std::string address = read_line(address_fd);
    ::close(address_fd);
    // An empty line means dbus-daemon ended or printed nothing before a newline.
    if (address.empty()) throw std::runtime_error("dbus-daemon gave no address");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // --unlock reads the password from standard input, here "throwaway" with no newline.
    keyring_ = start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, "throwaway",
                     nullptr);
    // Ready once it owns the Secret Service's name; it ends on its own only when it failed. The
    // bound only ends a run whose daemon never comes up.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
      if (bus_name_owned("org.freedesktop.secrets")) break;
      if (std::chrono::steady_clock::now() > deadline) {
        // The constructor throws, so no destructor runs; the daemons started so far are stopped
        // here.
        stop(keyring_);
        stop(bus_);
        throw std::runtime_error("gnome-keyring-daemon did not take the Secret Service's name");
      }
      int status = 0;
      // WNOHANG polls without blocking; a reaped daemon has ended, so only the bus remains to
      // stop.
      if (::waitpid(keyring_, &status, WNOHANG) == keyring_) {
        stop(bus_);
        throw std::runtime_error("gnome-keyring-daemon ended before it took the Secret Service's name");
      }
      ::usleep(20 * 1000);
    }
  }
  // The keyring daemon stops before the bus it uses; the error_code overload keeps a failed
  // removal from throwing in the destructor.
  ~PrivateKeyring() {
    stop(keyring_);
    stop(bus_);
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }

 private:
  stdfs::path root_;
  // Both stay 0 until started, which stop skips.
  pid_t bus_ = 0;
  pid_t keyring_ = 0;
};

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  // One private keyring for all tests of the suite, created before any fixture, so each keychain
  // reaches its bus.
  static void SetUpTestSuite() { keyring_ = new PrivateKeyring(); }
  static void TearDownTestSuite() {
    delete keyring_;
    keyring_ = nullptr;
  }
  void TearDown() override {
    // Results are ignored: an account the test never added answers item_not_found.
    for (const char* account : {"app_token", "other"}) (void)keychain.delete_generic_password(service, account);
  }

  static inline PrivateKeyring* keyring_ = nullptr;
  const std::string service = "com.pellaro.launcher.test";
  SecretServiceKeychain keychain;
};

TEST_F(SecretServiceKeychainTest, OpensTheDefaultKeychain) { EXPECT_EQ(keychain.open_default(), s::success); }

TEST_F(SecretServiceKeychainTest, ItemLifeCycle) {
  // On an empty keyring, find, change and delete all answer item_not_found.
  EXPECT_EQ(keychain.find_generic_password(service, "app_token").status, s::item_not_found);
  EXPECT_EQ(keychain.change_generic_password(service, "app_token", "x"), s::item_not_found);
  EXPECT_EQ(keychain.delete_generic_password(service, "app_token"), s::item_not_found);

  EXPECT_EQ(keychain.add_generic_password(service, "app_token", "first"), s::success);
  // A second add does not overwrite: it answers duplicate_item and the first value stays.
  EXPECT_EQ(keychain.add_generic_password(service, "app_token", "second"), s::duplicate_item);
  auto found = keychain.find_generic_password(service, "app_token");
  EXPECT_EQ(found.status, s::success);
  EXPECT_EQ(found.data, "first");

  EXPECT_EQ(keychain.change_generic_password(service, "app_token", "second"), s::success);
  EXPECT_EQ(keychain.find_generic_password(service, "app_token").data, "second");

  EXPECT_EQ(keychain.delete_generic_password(service, "app_token"), s::success);
  EXPECT_EQ(keychain.find_generic_password(service, "app_token").status, s::item_not_found);
}

TEST_F(SecretServiceKeychainTest, ItemsAreToldApartByServiceAndAccount) {
  ASSERT_EQ(keychain.add_generic_password(service, "app_token", "mine"), s::success);
  ASSERT_EQ(keychain.add_generic_password(service, "other", "theirs"), s::success);
  EXPECT_EQ(keychain.find_generic_password(service, "other").data, "theirs");
  // A service that only extends the name does not match.
  EXPECT_EQ(keychain.find_generic_password(service + ".x", "app_token").status, s::item_not_found);
  ASSERT_EQ(keychain.delete_generic_password(service, "other"), s::success);
  EXPECT_EQ(keychain.find_generic_password(service, "app_token").data, "mine");
}

TEST_F(SecretServiceKeychainTest, PasswordBytesComeBackUnchanged) {
  // The explicit length 6 keeps the zero byte and the bytes after it.
  const std::string bytes("t\xc3\xa9\0k\xff", 6);
  ASSERT_EQ(keychain.add_generic_password(service, "app_token", bytes), s::success);
  EXPECT_EQ(keychain.find_generic_password(service, "app_token").data, bytes);
}

// Runs in a fresh process (the library keeps its first bus connection for good) whose session
// bus address leads nowhere.
TEST(SecretServiceUnavailable, EveryOperationAnswersNotAvailable) {
  // With the threadsafe style, the child re-runs the test binary for this test alone, so no bus
  // connection from the suite exists in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto every_operation_is_unavailable = [] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pellaro-bus", 1);
    SecretServiceKeychain keychain;
    const bool all = keychain.open_default() == s::not_available &&
                     keychain.find_generic_password("svc", "acct").status == s::not_available &&
                     keychain.add_generic_password("svc", "acct", "x") == s::not_available &&
                     keychain.change_generic_password("svc", "acct", "x") == s::not_available &&
                     keychain.delete_generic_password("svc", "acct") == s::not_available;
    // _Exit ends the child at once, without running destructors or exit handlers; the exit code
    // carries the result.
    std::_Exit(all ? 0 : 1);
  };
  // The empty pattern accepts whatever the child writes to standard error.
  EXPECT_EXIT(every_operation_is_unavailable(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pellaro::platform
