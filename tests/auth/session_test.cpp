#include "auth/session.h"

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "platform/keychain.h"
#include "platform/paths.h"

namespace pellaro::testing {
namespace {

using Operation = platform::MemoryKeychain::Operation;
namespace status = platform::keychain_status;

std::string unavailable(std::string_view detail) {
  return "The system keychain is unavailable: " + std::string(detail);
}

// What reading the token answers for each way the keychain can fail.
TEST_F(AccountTest, TokenReadFailuresMapToTheirMessages) {
  struct Case {
    Operation operation;
    platform::KeychainStatus status;
    AppError expected;
  };
  const std::string access = "Couldn't access platform secure storage: ";
  const std::string other = "Platform secure storage failure: ";
  auto text = [](platform::KeychainStatus s) { return platform::describe_keychain_status(s); };
  const Case cases[] = {
      {Operation::find, status::item_not_found, make_error("signed_out", "Sign in to continue.")},
      {Operation::find, status::not_available, make_error("keychain", unavailable(access + text(-25291)))},
      {Operation::find, status::read_only, make_error("keychain", unavailable(access + text(-25292)))},
      {Operation::find, status::no_such_keychain, make_error("keychain", unavailable(access + text(-25294)))},
      {Operation::find, status::invalid_keychain, make_error("keychain", unavailable(access + text(-25295)))},
      {Operation::find, status::auth_failed, make_error("keychain", unavailable(other + text(-25293)))},
      {Operation::find, status::user_canceled, make_error("keychain", unavailable(other + text(-128)))},
      {Operation::find, -1, make_error("keychain", unavailable(other + text(-1)))},
      {Operation::open_default, status::not_available, make_error("keychain", unavailable(access + text(-25291)))},
      {Operation::open_default, status::internal_component, make_error("keychain", unavailable(other + text(-2070)))},
  };
  store_token("tok");
  for (const Case& c : cases) {
    keychain.force_status(c.operation, c.status);
    auto token = read_app_token(context);
    keychain.force_status(c.operation, std::nullopt);
    ASSERT_FALSE(token.ok()) << c.status;
    EXPECT_EQ(token.error(), c.expected) << c.status;
  }
  EXPECT_EQ(read_app_token(context).value(), "tok");
}

TEST_F(AccountTest, TokenThatIsNotUtf8IsAKeychainFailure) {
  for (const char* bytes : {"\xff\xfe", "ab\xc3", "\xed\xa0\x80" /* a surrogate */, "\xc0\xaf" /* overlong */}) {
    store_token(bytes);
    auto token = read_app_token(context);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(), make_error("keychain", unavailable("Data is not UTF-8 encoded")));
  }
  store_token("t\xc3\xa9k\xf0\x9f\x94\x91");
  EXPECT_EQ(read_app_token(context).value(), "t\xc3\xa9k\xf0\x9f\x94\x91");
}

TEST_F(AccountTest, StatusTextsAreSentencesAndUnknownOnesNameTheirNumber) {
  EXPECT_EQ(platform::describe_keychain_status(-25300), "The item could not be found in the keychain.");
  EXPECT_EQ(platform::describe_keychain_status(-4242), "Unknown keychain status -4242.");
}

// session_get by what is stored: the answer, and which stores survive the read.
TEST_F(AccountTest, SessionGetFollowsWhatIsStored) {
  struct Case {
    const char* name;
    bool profile;
    bool token;
    std::optional<platform::KeychainStatus> find_status;
    Reply answer;
    bool profile_after;
    bool token_after;
  };
  const Case cases[] = {
      {"nothing stored", false, false, {}, ok_answer("null"), false, false},
      {"profile without token", true, false, {}, ok_answer("null"), false, false},
      {"profile, keychain unavailable", true, true, status::not_available, ok_answer("null"), false, true},
      {"token without profile", false, true, {}, ok_answer("null"), false, true},
      {"both", true, true, {}, ok_answer(ada_profile_json), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(profile_file());
    (void)keychain.delete_generic_password(keychain_service, keychain_account);
    if (c.profile) write_profile(ada_profile_file);
    if (c.token) store_token("tok");
    keychain.force_status(Operation::find, c.find_status);
    EXPECT_EQ(run("session_get"), c.answer);
    keychain.force_status(Operation::find, std::nullopt);
    EXPECT_EQ(profile_bytes().has_value(), c.profile_after);
    EXPECT_EQ(stored_token().has_value(), c.token_after);
  }
}

// How "profile.json" is read back, with a token present.
TEST_F(AccountTest, ProfileFileReadingRules) {
  struct Case {
    const char* file;
    const char* answer;  // the profile answered, or nullptr for a damaged file
  };
  const Case cases[] = {
      {R"({"username":"ada","preferred_language":"en","account_id":7,"email":"ada@example.org","extra":[1,{"x":null}]})",
       ada_profile_json},
      {R"({"account_id":7,"username":"ada"})",
       R"({"account_id":7,"username":"ada","email":null,"profile_picture_url":null,"preferred_language":null})"},
      {R"( [7,"ada","ada@example.org",null,"en"] )", ada_profile_json},
      {R"({"account_id":-1,"username":""})",
       R"({"account_id":-1,"username":"","email":null,"profile_picture_url":null,"preferred_language":null})"},
      {R"({"account_id":9223372036854775807,"username":"x","profile_picture_url":"not a url"})",
       R"({"account_id":9223372036854775807,"username":"x","email":null,"profile_picture_url":"not a url","preferred_language":null})"},
      {"{}", nullptr},
      {R"({"account_id":9223372036854775808,"username":"x"})", nullptr},
      {R"({"account_id":7.5,"username":"x"})", nullptr},
      {R"({"account_id":"7","username":"x"})", nullptr},
      {R"({"account_id":7,"username":null})", nullptr},
      {R"({"account_id":7,"username":"x","email":3})", nullptr},
      {R"({"account_id":7,"username":"x","username":"y"})", nullptr},
      {R"({"account_id":7,"username":"x"} x)", nullptr},
      {R"({"account_id":7,"username":"x")", nullptr},
      {R"("ada")", nullptr},
  };
  store_token("tok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write_profile(c.file);
    Reply answer = run("session_get");
    if (c.answer) {
      EXPECT_EQ(answer, ok_answer(c.answer));
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_NE(answer.json.find(R"("code":"io","message":"A local data file is damaged: )"), std::string::npos)
          << answer.json;
      EXPECT_EQ(profile_bytes(), c.file) << "a damaged file stays";
    }
  }
}

TEST_F(AccountTest, DamagedProfileNamesWhereTheFaultIs) {
  store_token("tok");
  write_profile("{\n  \"account_id\": 7,\n  \"username\": \"ada\"");
  Reply answer = run("session_get");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.json.find(" at line 3 column "), std::string::npos) << answer.json;
}

TEST_F(AccountTest, ProfileInPlaceOfAFolderIsAFileError) {
  store_token("tok");
  ASSERT_TRUE(fs::create_folders(profile_file()).ok());
  Reply answer = run("session_get");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.json.find(R"("message":"A file operation failed: )"), std::string::npos) << answer.json;
  EXPECT_NE(answer.json.find("(os error 21)"), std::string::npos) << answer.json;
}

TEST_F(AccountTest, NoDataFolderIsInternalWithTheResolversText) {
  platform::FailingDataDir failing("home folder unknown");
  context.data_dir = &failing;
  store_token("tok");
  EXPECT_EQ(run("session_get"), error_answer("internal", "home folder unknown"));
  EXPECT_TRUE(stored_token());
}

TEST_F(AccountTest, ClearSessionNeverFailsAndDoesEveryStepItCan) {
  clear_session(context);  // neither store
  EXPECT_FALSE(profile_bytes());

  sign_in_as_ada();
  keychain.force_status(Operation::open_default, status::not_available);
  clear_session(context);
  keychain.force_status(Operation::open_default, std::nullopt);
  EXPECT_FALSE(profile_bytes()) << "the file goes even when the keychain is unavailable";
  EXPECT_TRUE(stored_token());

  platform::FailingDataDir failing("no home");
  context.data_dir = &failing;
  clear_session(context);
  EXPECT_FALSE(stored_token()) << "the token goes even when the folder cannot be told";
}

}  // namespace
}  // namespace pellaro::testing
