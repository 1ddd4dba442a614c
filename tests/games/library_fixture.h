#pragma once
// The application for game-library tests: a private data folder, an in-memory keychain, recorded
// events and the commands behind a headless shell. A test that talks to the service calls
// use_service() with its TestService first.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/service_client.h"
#include "app/app.h"
#include "build_config.h"
#include "platform/keychain_memory.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/shell/headless.h"
#include "support/test_service.h"
#include "support/error_codes.h"

namespace pellaro::testing {

// What the shell answered to a call (the service's answers are Answer).
using Reply = pellaro::Answer;

class GameLibraryTest : public ::testing::Test {
 protected:
  ~GameLibraryTest() override {
    tasks.wait_idle();
    std::filesystem::remove_all(root);
  }

  // The commands talk to `service` from now on. The test's own client replaces the application's
  // (whose origin names no service); `service` must outlive the test's tasks.
  void use_service(const TestService& service) {
    client = std::make_unique<api::ServiceClient>(service.config());
    context.http = client.get();
  }

  void sign_in(const std::string& token) {
    keychain.put(std::string(build::identifier), "app_token", token);
  }
  std::optional<std::string> stored_token() const {
    return keychain.data(std::string(build::identifier), "app_token");
  }

  // Sync and async commands alike: the answer, waited for up to a generous limit.
  Reply run(const std::string& name, const std::string& args = "{}") {
    auto answer = shell.call(name, args, std::chrono::seconds(30));
    return answer.value_or(Reply{false, "<no answer>"});
  }

  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static std::filesystem::path make_root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellaro-games-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  std::filesystem::path root = make_root();
  std::filesystem::path data = root / "data";  // the application-data folder
  std::unique_ptr<platform::DataDirResolver> data_dir = std::make_unique<platform::FixedDataDir>(data);
  platform::MemoryKeychain keychain;
  platform::RecordingEventSink events;
  platform::ListedProcesses processes;  // no game runs
  std::unique_ptr<api::ServiceClient> client;  // set by use_service
  App app{PlatformLayers{.data_dir = data_dir.get(), .events = &events, .keychain = &keychain, .processes = &processes},
          ServiceConfig{"https://pellaro.test", ""}};
  AppContext& context = app.context();
  Library& library = app.library();
  TaskRunner& tasks = app.tasks();
  platform::HeadlessShell shell{app.call_handler()};
};

// Waits until `condition` holds, checking every millisecond; false when it still does not after
// `limit` (generous: the limit only ends a test whose fault would otherwise hang it).
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; !condition();) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::string error_json(std::string_view code, std::string_view message) {
  return serialize_app_error(make_error(code_named(code), std::string(message)));
}

}  // namespace pellaro::testing
