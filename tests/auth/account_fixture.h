#pragma once
// The account commands driven through the headless shell, as the page drives them, against the
// test web service, an in-memory keychain and a temporary data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "api/service_client.h"
#include "app/app.h"
#include "core/fs.h"
#include "platform/keychain_memory.h"
#include "platform/paths.h"
#include "platform/shell/headless.h"
#include "support/recording_opener.h"
#include "support/test_service.h"
#include "support/error_codes.h"

namespace pellaro {
inline void PrintTo(const Answer& answer, std::ostream* out) {
  *out << (answer.ok ? "ok " : "error ") << answer.json;
}
}  // namespace pellaro

namespace pellaro::testing {

// A command's answer (the test service's own answers are testing::Answer).
using Reply = ::pellaro::Answer;

inline constexpr const char* keychain_service = "com.pellaro.launcher";
inline constexpr const char* keychain_account = "app_token";

// {"code":…,"message":…} as a failing command answers it.
inline Reply error_answer(std::string_view code, std::string_view message) {
  return Reply{false, serialize_app_error(make_error(testing::code_named(code), std::string(message)))};
}
inline Reply ok_answer(std::string json) { return Reply{true, std::move(json)}; }

class AccountTest : public ::testing::Test {
 protected:
  ~AccountTest() override {
    tasks.wait_idle();
    std::filesystem::remove_all(root);
  }

  std::filesystem::path data_folder() const { return root / "support" / "com.pellaro.launcher"; }
  std::filesystem::path profile_file() const { return data_folder() / "profile.json"; }

  Reply run(const std::string& name, const std::string& args = "{}") {
    auto answer = shell.call(name, args, std::chrono::seconds(60));
    return answer.value_or(Reply{false, "<no answer>"});
  }

  void store_token(std::string token) { keychain.put(keychain_service, keychain_account, std::move(token)); }
  std::optional<std::string> stored_token() const { return keychain.data(keychain_service, keychain_account); }

  void write_profile(std::string_view bytes) {
    ASSERT_TRUE(fs::create_folders(data_folder()).ok());
    ASSERT_TRUE(fs::write_file(profile_file(), bytes).ok());
  }
  std::optional<std::string> profile_bytes() const {
    auto bytes = fs::read_file(profile_file());
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
  }
  // A signed-in user as an earlier sign-in left them.
  void sign_in_as_ada() {
    store_token("tok-ada");
    write_profile(ada_profile_file);
  }

  // The service's approval of a sign-in code: `token` for the account `username`.
  static Answer approval(const std::string& token, const std::string& username) {
    return Answer::json(200, R"({"success":true,"status":"approved","app_token":")" + token +
                                 R"(","account_id":1,"username":")" + username + R"("})");
  }
  // The profile that approval stores, as session_get answers it.
  static std::string approved_profile(const std::string& username) {
    return R"({"account_id":1,"username":")" + username +
           R"(","email":null,"profile_picture_url":null,"preferred_language":null})";
  }
  // Signs in through the device link as the page does. Answers the stored profile.
  std::string sign_in_through_link(const std::string& token, const std::string& username) {
    service.enqueue("POST", "/api/link.php", approval(token, username));
    EXPECT_EQ(run("link_poll", R"({"deviceToken":"dev-1"})"),
              ok_answer(R"({"status":"approved","profile":)" + approved_profile(username) + "}"));
    return approved_profile(username);
  }

  static constexpr const char* ada_profile_file =
      "{\n  \"account_id\": 7,\n  \"username\": \"ada\",\n  \"email\": \"ada@example.org\",\n"
      "  \"profile_picture_url\": null,\n  \"preferred_language\": \"en\"\n}";
  static constexpr const char* ada_profile_json =
      R"({"account_id":7,"username":"ada","email":"ada@example.org","profile_picture_url":null,"preferred_language":"en"})";

  static std::filesystem::path make_root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellaro-auth-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  std::filesystem::path root = make_root();
  TestService service;
  std::unique_ptr<platform::DataDirResolver> data_dir = std::make_unique<platform::FixedDataDir>(data_folder());
  platform::MemoryKeychain keychain;
  RecordingOpener opener;
  App app{PlatformLayers{.data_dir = data_dir.get(), .opener = &opener, .keychain = &keychain}, service.config()};
  AppContext& context = app.context();
  TaskRunner& tasks = app.tasks();
  platform::HeadlessShell shell{app.call_handler()};
};

}  // namespace pellaro::testing
