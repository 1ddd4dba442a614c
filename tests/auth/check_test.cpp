#include "auth/check.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "account_fixture.h"

namespace pellaro::testing {
namespace {

class SessionCheckTest : public AccountTest {
 protected:
  // Points the commands at an origin where nothing listens.
  void take_service_offline() {
    offline = std::make_unique<api::ServiceClient>(ServiceConfig{"https://127.0.0.1:1", ""});
    context.http = offline.get();
  }
  std::unique_ptr<api::ServiceClient> offline;
};

TEST_F(SessionCheckTest, NobodySignedInAnswersNullAndSendsNothing) {
  EXPECT_EQ(run("session_validate"), ok_answer("null"));
  store_token("tok");
  EXPECT_EQ(run("session_validate"), ok_answer("null"));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SessionCheckTest, DamagedProfileIsAnsweredAndNothingIsSent) {
  store_token("tok");
  write_profile("{}");
  Reply reply = run("session_validate");
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.json.find("A local data file is damaged: "), std::string::npos);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SessionCheckTest, SendsTheSessionRequestWithTheBearerToken) {
  sign_in_as_ada();
  service.enqueue("POST", "/api/link.php", Answer::json(200, "{}"));
  EXPECT_EQ(run("session_validate"), ok_answer(ada_profile_json));
  auto requests = service.requests_to("/api/link.php");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"action":"session"})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-ada");
}

// What each answer of the service does to the cached profile and the stores.
TEST_F(SessionCheckTest, AnswersAndWhatTheyLeave) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string answer;
    std::optional<std::string> file_after;  // nullopt: removed
    bool token_after;
  };
  const std::string refreshed_json =
      R"({"account_id":7,"username":"grace","email":"ada@example.org","profile_picture_url":"https://p/x.png","preferred_language":"en"})";
  const std::string refreshed_file =
      "{\n  \"account_id\": 7,\n  \"username\": \"grace\",\n  \"email\": \"ada@example.org\",\n"
      "  \"profile_picture_url\": \"https://p/x.png\",\n  \"preferred_language\": \"en\"\n}";
  const Case cases[] = {
      {"401 ends the session", 401, "{}", "null", std::nullopt, false},
      {"403 keeps it", 403, R"({"username":"grace"})", ada_profile_json, ada_profile_file, true},
      {"500 keeps it", 500, R"({"username":"grace"})", ada_profile_json, ada_profile_file, true},
      {"429 keeps it", 429, "{}", ada_profile_json, ada_profile_file, true},
      {"given values replace, null and missing keep, the account stays", 200,
       R"({"success":false,"username":"grace","email":null,"profile_picture_url":"https://p/x.png","account_id":99})",
       refreshed_json, refreshed_file, true},
      {"empty object rewrites the same profile", 204, "{}", ada_profile_json, ada_profile_file, true},
      {"not JSON keeps it", 200, "<html/>", ada_profile_json, ada_profile_file, true},
      {"mistyped username keeps it", 200, R"({"username":5})", ada_profile_json, ada_profile_file, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_as_ada();
    service.enqueue("POST", "/api/link.php", Answer::json(c.status, c.body));
    EXPECT_EQ(run("session_validate"), ok_answer(c.answer));
    EXPECT_EQ(profile_bytes(), c.file_after);
    EXPECT_EQ(stored_token().has_value(), c.token_after);
  }
}

// A 401 decides by its status alone: its body is not waited for, however it goes. A 2xx whose
// body breaks off is an unreadable answer and keeps the cached profile.
TEST_F(SessionCheckTest, BodiesThatBreakOffOrStall) {
  struct Case {
    const char* name;
    Answer answer;
    std::string expected;
    bool signed_in_after;
  };
  const std::string body = R"({"username":"grace","message":"a body long enough to be cut"})";
  const Case cases[] = {
      {"401, body cut", Answer::json(401, body).cut_after(5), "null", false},
      {"401, chunked body cut", Answer::json(401, body).chunked().cut_after(5), "null", false},
      {"401, body stalled", Answer::json(401, body).stall_after(5), "null", false},
      {"200, body cut", Answer::json(200, body).cut_after(5), ada_profile_json, true},
      {"200, chunked body cut", Answer::json(200, body).chunked().cut_after(5), ada_profile_json, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_as_ada();
    service.enqueue("POST", "/api/link.php", c.answer);
    EXPECT_EQ(run("session_validate"), ok_answer(c.expected));
    EXPECT_EQ(stored_token().has_value(), c.signed_in_after);
    EXPECT_EQ(profile_bytes(), c.signed_in_after ? std::optional<std::string>(ada_profile_file) : std::nullopt);
    service.release_stalls();
  }
}

TEST_F(SessionCheckTest, ReadableAnswerRewritesTheFileEvenWhenNothingChanged) {
  // A file the writer would lay out differently: rewriting it shows in its bytes.
  store_token("tok");
  write_profile(ada_profile_json);
  service.enqueue("POST", "/api/link.php", Answer::json(200, "{}"));
  EXPECT_EQ(run("session_validate"), ok_answer(ada_profile_json));
  EXPECT_EQ(profile_bytes(), ada_profile_file);
}

TEST_F(SessionCheckTest, UnreachableServiceKeepsTheCachedProfileByteForByte) {
  store_token("tok");
  write_profile(ada_profile_json);  // compact: a rewrite would change it
  take_service_offline();
  EXPECT_EQ(run("session_validate"), ok_answer(ada_profile_json));
  EXPECT_EQ(profile_bytes(), ada_profile_json);
}

// Tells the data folder once, then another answer: the check's rewrite meets a failure while
// its first read worked.
class ChangingDataDir final : public platform::DataDirResolver {
 public:
  ChangingDataDir(std::filesystem::path first, Result<std::filesystem::path, std::string> later)
      : first_(std::move(first)), later_(std::move(later)) {}
  Result<std::filesystem::path, std::string> app_data_dir() const override {
    if (calls_++ == 0) return first_;
    return later_;
  }

 private:
  std::filesystem::path first_;
  Result<std::filesystem::path, std::string> later_;
  mutable int calls_ = 0;
};

TEST_F(SessionCheckTest, FailedRewriteIsAnsweredAndTheTokenStays) {
  sign_in_as_ada();
  service.enqueue("POST", "/api/link.php", Answer::json(200, "{}"));
  // A folder path that runs through a file: the write fails with "not a directory".
  ChangingDataDir through_file(data_folder(), profile_file() / "sub");
  context.data_dir = &through_file;
  Reply reply = run("session_validate");
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.json.find(R"("code":"io","message":"A file operation failed: )"), std::string::npos) << reply.json;
  EXPECT_TRUE(stored_token());

  service.enqueue("POST", "/api/link.php", Answer::json(200, "{}"));
  ChangingDataDir lost(data_folder(), fail(std::string("home folder gone")));
  context.data_dir = &lost;
  EXPECT_EQ(run("session_validate"), error_answer("internal", "home folder gone"));
  EXPECT_EQ(profile_bytes(), ada_profile_file);
}

// The fixture's keychain, which runs `meanwhile` on a thread of its own at one moment: while the
// `nth` read of the token after arm() is under way (before it reads), or right after the next
// token is written. The keychain call goes on once `meanwhile` has ended (or after a few seconds,
// should it wait for the caller itself).
class InterruptedKeychain final : public platform::Keychain {
 public:
  enum class At { read, write };

  explicit InterruptedKeychain(platform::MemoryKeychain& inner) : inner_(inner) {}
  ~InterruptedKeychain() override { wait_until_done(); }

  void arm(At at, int nth, std::function<void()> meanwhile) {
    at_ = at;
    calls_left_ = nth;
    meanwhile_ = std::move(meanwhile);
  }
  void wait_until_done() {
    if (meanwhile_thread_.joinable()) meanwhile_thread_.join();
  }

  platform::KeychainStatus open_default() override { return inner_.open_default(); }
  platform::KeychainLookup find_generic_password(std::string_view service, std::string_view account) override {
    interrupt_at(At::read);
    return inner_.find_generic_password(service, account);
  }
  platform::KeychainStatus add_generic_password(std::string_view service, std::string_view account,
                                                std::string_view data) override {
    return written(inner_.add_generic_password(service, account, data));
  }
  platform::KeychainStatus change_generic_password(std::string_view service, std::string_view account,
                                                   std::string_view data) override {
    return written(inner_.change_generic_password(service, account, data));
  }
  platform::KeychainStatus delete_generic_password(std::string_view service, std::string_view account) override {
    return inner_.delete_generic_password(service, account);
  }

 private:
  platform::KeychainStatus written(platform::KeychainStatus status) {
    if (status == platform::keychain_status::success) interrupt_at(At::write);
    return status;
  }

  void interrupt_at(At moment) {
    if (!meanwhile_ || moment != at_ || --calls_left_ != 0) return;
    // Disarmed first: the keychain calls that `meanwhile` makes are its own.
    meanwhile_thread_ = std::thread([this, run = std::exchange(meanwhile_, nullptr)] {
      run();
      std::lock_guard lock(mutex_);
      done_ = true;
      ended_.notify_all();
    });
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, std::chrono::seconds(5), [&] { return done_; });
  }

  platform::MemoryKeychain& inner_;
  At at_ = At::read;
  std::function<void()> meanwhile_;
  int calls_left_ = 0;
  std::thread meanwhile_thread_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
};

// The stored profile belongs to grace's account (that of approval("tok-grace", "grace")), whatever
// its username now says.
void expect_graces_account(const std::optional<std::string>& profile) {
  ASSERT_TRUE(profile);
  const auto stored = nlohmann::json::parse(*profile);
  EXPECT_EQ(stored["account_id"], 1) << *profile;
  EXPECT_EQ(stored["email"], nullptr) << *profile;
  EXPECT_EQ(stored["preferred_language"], nullptr) << *profile;
}

// Another account's sign-in lands while the check reads the stored session (with or without a
// sign-out before it, during each of the check's reads of the token), and the service confirms
// the token checked or fails: no value of the first account is ever written beside the new
// account's token, and the check answers what is stored.
TEST_F(SessionCheckTest, ASignInDuringTheChecksReadsKeepsItsOwnProfile) {
  int session_status = 200;
  service.on_post("/api/link.php", [&](const Recorded& request) {
    if (request.body == R"({"action":"session"})") return Answer::json(session_status, R"({"username":"confirmed"})");
    if (request.body == R"({"action":"sign_out"})") return Answer::json(200, "{}");
    return approval("tok-grace", "grace");
  });
  for (int status : {200, 500}) {
    for (bool signs_out_first : {true, false}) {
      for (int nth_read : {1, 2}) {
        SCOPED_TRACE(std::string(signs_out_first ? "sign-out, then sign-in" : "sign-in over the session") +
                     " during read " + std::to_string(nth_read) + ", the check answered " + std::to_string(status));
        session_status = status;
        sign_in_as_ada();
        InterruptedKeychain interrupted(keychain);
        context.keychain = &interrupted;
        interrupted.arm(InterruptedKeychain::At::read, nth_read, [&] {
          if (signs_out_first) {
            EXPECT_EQ(run("sign_out"), ok_answer("null"));
          }
          EXPECT_TRUE(run("link_poll", R"({"deviceToken":"dev-1"})").ok);
        });
        const Reply answer = run("session_validate");
        interrupted.wait_until_done();
        context.keychain = &keychain;

        EXPECT_EQ(stored_token(), "tok-grace");
        expect_graces_account(profile_bytes());
        EXPECT_EQ(answer, run("session_get"));
      }
    }
  }
}

// A sign-in over the session stores its token, then its profile, holding the stored-session lock.
// A check whose reads fall between the two finds the new token beside the old account's profile;
// the confirmation of that token refreshes the profile stored beside it once the sign-in is done,
// never the one read before the request.
TEST_F(SessionCheckTest, ACheckBetweenASignInsTokenAndProfileRefreshesTheNewProfile) {
  service.enqueue("POST", "/api/link.php", approval("tok-grace", "grace"));
  service.enqueue("POST", "/api/link.php", Answer::json(200, R"({"username":"confirmed"})").stall());
  sign_in_as_ada();
  InterruptedKeychain interrupted(keychain);
  context.keychain = &interrupted;
  std::optional<platform::HeadlessShell::CallId> check;
  interrupted.arm(InterruptedKeychain::At::write, 1, [&] {
    check = shell.invoke("session_validate");
    // Held at the service: the check has read the token and the profile.
    EXPECT_TRUE(service.wait_for_stalls(1, std::chrono::seconds(20)));
    service.release_stalls();
  });
  EXPECT_TRUE(run("link_poll", R"({"deviceToken":"dev-1"})").ok);
  interrupted.wait_until_done();
  ASSERT_TRUE(check);
  const Reply answer = shell.wait_answer(*check, std::chrono::seconds(30)).value_or(Reply{false, "<no answer>"});
  context.keychain = &keychain;

  EXPECT_EQ(service.requests_to("/api/link.php").back().header("Authorization"), "Bearer tok-grace");
  EXPECT_EQ(stored_token(), "tok-grace");
  expect_graces_account(profile_bytes());
  EXPECT_NE(profile_bytes().value_or("").find(R"("username": "confirmed")"), std::string::npos) << *profile_bytes();
  EXPECT_EQ(answer, run("session_get"));
}

// The profile is replaced, never rewritten in place: a reader at any moment, or a crash in the
// middle, finds the old profile or the new one whole. The old file's bytes, seen through a second
// name for it, stay as they were; no temporary file is left behind.
TEST_F(SessionCheckTest, TheProfileIsReplacedWhole) {
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string written;
  };
  const Case cases[] = {
      {"session check",
       [&] {
         service.enqueue("POST", "/api/link.php", Answer::json(200, R"({"username":"ada byron"})"));
         EXPECT_TRUE(run("session_validate").ok);
       },
       "ada byron"},
      {"sign-in", [&] { sign_in_through_link("tok-grace", "grace"); }, "grace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_as_ada();
    const auto second_name = data_folder() / "profile.before";
    std::filesystem::remove(second_name);
    std::filesystem::create_hard_link(profile_file(), second_name);
    c.write();
    EXPECT_EQ(fs::read_file(second_name).value(), ada_profile_file);
    EXPECT_NE(profile_bytes().value_or("").find(c.written), std::string::npos) << profile_bytes().value_or("");
    EXPECT_FALSE(std::filesystem::exists(data_folder() / "profile.json.tmp"));
  }
}

TEST_F(SessionCheckTest, SignOutTellsTheServiceAndClearsBothStores) {
  sign_in_as_ada();
  service.enqueue("POST", "/api/link.php", Answer::json(500, "oops"));
  EXPECT_EQ(run("sign_out"), ok_answer("null"));
  auto requests = service.requests_to("/api/link.php");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"action":"sign_out"})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-ada");
  EXPECT_FALSE(profile_bytes());
  EXPECT_FALSE(stored_token());
}

TEST_F(SessionCheckTest, SignOutWithoutTokenSendsNothingAndStillRemovesTheProfile) {
  write_profile(ada_profile_file);
  EXPECT_EQ(run("sign_out"), ok_answer("null"));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(profile_bytes());
}

TEST_F(SessionCheckTest, SignOutNeverFails) {
  sign_in_as_ada();
  take_service_offline();
  EXPECT_EQ(run("sign_out"), ok_answer("null"));
  EXPECT_FALSE(profile_bytes());
  EXPECT_FALSE(stored_token());

  sign_in_as_ada();
  keychain.force_status(platform::MemoryKeychain::Operation::find, platform::keychain_status::not_available);
  keychain.force_status(platform::MemoryKeychain::Operation::remove, platform::keychain_status::not_available);
  EXPECT_EQ(run("sign_out"), ok_answer("null"));
  EXPECT_FALSE(profile_bytes());
}

TEST_F(SessionCheckTest, SignOutWaitsOnlyForTheHeadOfTheAnswer) {
  sign_in_as_ada();
  // The head arrives, then the body stalls: the command must not wait for the body.
  service.enqueue("POST", "/api/link.php", Answer::text(200, std::string(1000, 'x')).stall_after(10));
  EXPECT_EQ(run("sign_out"), ok_answer("null"));
  EXPECT_FALSE(stored_token());
  service.release_stalls();
}

}  // namespace
}  // namespace pellaro::testing
