#include "auth/check.h"

#include <gtest/gtest.h>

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
