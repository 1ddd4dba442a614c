/*
 * Tests the account session against an in-memory keychain and a local profile file. It covers how
 * keychain failures and malformed tokens become errors, when session_get keeps or drops each
 * store, how profile.json is parsed, and how clear_session and clear_refused_session behave. The
 * fixture supplies the keychain, context, service, shell and helpers such as store_token,
 * write_profile and run. A forced keychain status is set just before a call and reset to
 * std::nullopt right after, so later steps see a working keychain. The concurrency tests hold
 * answers at the test service with stall and release_stalls, which puts a sign-out or a sign-in
 * between a request and its answer.
 */
#include "auth/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "account_fixture.h"
#include "games/catalogue.h"
#include "games/installed.h"
#include "games/library.h"
#include "platform/keychain.h"
#include "platform/paths.h"

namespace pellaro::testing {
namespace {

using Operation = platform::MemoryKeychain::Operation;
namespace status = platform::keychain_status;
using namespace std::chrono_literals;

// Every keychain error carries this message, so the expected errors below differ only in the
// detail appended to it.
std::string unavailable(std::string_view detail) {
  return "The system keychain is unavailable: " + std::string(detail);
}

// What reading the token answers for each way the keychain can fail.
TEST_F(AccountTest, TokenReadFailuresMapToTheirMessages) {
  // One row per failure: which keychain operation is forced to fail, with which status, and the
  // exact error read_app_token must return for it.
  struct Case {
    Operation operation;
    platform::KeychainStatus status;
    AppError expected;
  };
  // The table pairs some statuses with this access prefix and the rest, including the unlisted -1,
  // with the general-failure prefix below.
  const std::string access = "Couldn't access platform secure storage: ";
  const std::string other = "Platform secure storage failure: ";
  // Expected details come from describe_keychain_status itself, so the test pins which prefix and
  // status are chosen, not the wording of each description.
  auto text = [](platform::KeychainStatus s) { return platform::describe_keychain_status(s); };
  // A missing item is not a keychain failure: it answers signed_out with the sign-in prompt. A
  // failing open_default yields the same errors as a failing find.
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
  // A real token is stored so that each failure comes from the forced status and not from an empty
  // keychain.
  store_token("tok");
  for (const Case& c : cases) {
    keychain.force_status(c.operation, c.status);
    auto token = read_app_token(context);
    // Cleared before any assertion can return from the test, so the next case and the final read
    // start from a working keychain.
    keychain.force_status(c.operation, std::nullopt);
    ASSERT_FALSE(token.ok()) << c.status;
    EXPECT_EQ(token.error(), c.expected) << c.status;
  }
  // With nothing forced, the stored token reads back unchanged, so none of the failures removed
  // it.
  EXPECT_EQ(read_app_token(context).value(), "tok");
}

TEST_F(AccountTest, TokenThatIsNotUtf8IsAKeychainFailure) {
  // Whichever way a sample breaks UTF-8, it is refused with the same keychain error rather than
  // returned as a token.
  for (const char* bytes : {"\xff\xfe", "ab\xc3", "\xed\xa0\x80" /* a surrogate */, "\xc0\xaf" /* overlong */}) {
    store_token(bytes);
    auto token = read_app_token(context);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(), make_error("keychain", unavailable("Data is not UTF-8 encoded")));
  }
  // Valid multi-byte UTF-8 comes back byte for byte, so only malformed input is refused.
  store_token("t\xc3\xa9k\xf0\x9f\x94\x91");
  EXPECT_EQ(read_app_token(context).value(), "t\xc3\xa9k\xf0\x9f\x94\x91");
}

// Known statuses have full sentences. Any other number falls back to a text naming it: -4242 gives
// "Unknown keychain status -4242.".
TEST_F(AccountTest, StatusTextsAreSentencesAndUnknownOnesNameTheirNumber) {
  EXPECT_EQ(platform::describe_keychain_status(-25300), "The item could not be found in the keychain.");
  EXPECT_EQ(platform::describe_keychain_status(-4242), "Unknown keychain status -4242.");
}

// session_get by what is stored: the answer, and which stores survive the read.
TEST_F(AccountTest, SessionGetFollowsWhatIsStored) {
  // Each row sets which stores exist and an optional forced find status, then states the answer
  // and which stores must remain afterwards.
  struct Case {
    const char* name;
    bool profile;
    bool token;
    std::optional<platform::KeychainStatus> find_status;
    Reply answer;
    bool profile_after;
    bool token_after;
  };
  // A profile without a readable token is deleted, while session_get never deletes the token in
  // these rows. An unavailable keychain counts as signed out for the answer but leaves the token
  // stored.
  const Case cases[] = {
      {"nothing stored", false, false, {}, ok_answer("null"), false, false},
      {"profile without token", true, false, {}, ok_answer("null"), false, false},
      {"profile, keychain unavailable", true, true, status::not_available, ok_answer("null"), false, true},
      {"token without profile", false, true, {}, ok_answer("null"), false, true},
      {"both", true, true, {}, ok_answer(ada_profile_json), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both stores are wiped so each row starts empty whatever the previous row left. The delete
    // result is ignored because the token may already be absent.
    std::filesystem::remove(profile_file());
    (void)keychain.delete_generic_password(keychain_service, keychain_account);
    if (c.profile) write_profile(ada_profile_file);
    if (c.token) store_token("tok");
    // An empty find_status forces nothing, so only the unavailable row changes the lookup.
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
  // Unknown fields are ignored, missing optional fields come back as null, and a five-element
  // array in the answer's field order is accepted. An id beyond the signed 64-bit range, a
  // fractional or quoted id, a wrong type, a duplicate key, trailing text, a truncated object or a
  // bare string are damaged.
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
  // A token is stored so session_get parses the profile instead of deleting it, as it does for a
  // profile with no token.
  store_token("tok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write_profile(c.file);
    Reply answer = run("session_get");
    if (c.answer) {
      EXPECT_EQ(answer, ok_answer(c.answer));
    } else {
      // A damaged file answers an io error and stays on disk, unlike a tokenless profile, which is
      // removed.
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
  // A folder at the profile path makes the read fail in the file system rather than in parsing, so
  // the answer is the generic file-operation message with the OS error text.
  ASSERT_TRUE(fs::create_folders(profile_file()).ok());
  Reply answer = run("session_get");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.json.find(R"("message":"A file operation failed: )"), std::string::npos) << answer.json;
  EXPECT_NE(answer.json.find("(os error 21)"), std::string::npos) << answer.json;
}

TEST_F(AccountTest, NoDataFolderIsInternalWithTheResolversText) {
  // The resolver always fails with this text, and session_get passes it on unchanged as an
  // internal error.
  platform::FailingDataDir failing("home folder unknown");
  context.data_dir = &failing;
  store_token("tok");
  EXPECT_EQ(run("session_get"), error_answer("internal", "home folder unknown"));
  // A folder that cannot be resolved is no reason to drop the token.
  EXPECT_TRUE(stored_token());
}

TEST_F(AccountTest, ClearSessionNeverFailsAndDoesEveryStepItCan) {
  // With nothing stored, clearing has no effect and reports nothing.
  clear_session(context);  // neither store
  EXPECT_FALSE(profile_bytes());

  sign_in_as_ada();
  // With the keychain unable to open, the token cannot be removed, yet the profile file is still
  // deleted.
  keychain.force_status(Operation::open_default, status::not_available);
  clear_session(context);
  keychain.force_status(Operation::open_default, std::nullopt);
  EXPECT_FALSE(profile_bytes()) << "the file goes even when the keychain is unavailable";
  EXPECT_TRUE(stored_token());

  platform::FailingDataDir failing("no home");
  // The token is still stored from the step above, so the check below shows it is deleted even
  // though the profile path cannot be resolved.
  context.data_dir = &failing;
  clear_session(context);
  EXPECT_FALSE(stored_token()) << "the token goes even when the folder cannot be told";
}

// The service refuses the token of a request's session, and only that session ends. A request
// sent before a sign-out and a new sign-in and refused after them leaves the new session as it is;
// a refusal of the token still stored ends the session as always. A download, an update or a
// repair off the service's origin carries no token and ends the session it started in. A session check confirmed late
// brings back nothing of the account it checked. Each command, both ways.
TEST_F(AccountTest, AnAnswerChangesOnlyTheSessionItsRequestStartedIn) {
  // The answer every refused command except the session check gives in the session it started in.
  const Reply expired = error_answer("session_expired", "Your session has expired. Please sign in again.");
  // A second test service at its own address, used by the rows whose archive lies off the main
  // service's origin.
  TestService elsewhere;
  const std::string install = R"({"slug":"moon"})";
  const std::string ada = approved_profile("ada");
  const std::string ada_renamed = R"({"account_id":1,"username":"ada lovelace","email":null,"profile_picture_url":null,"preferred_language":null})";
  struct Case {
    const char* name;
    std::string command;
    std::string args;
    std::string method;
    std::string path;
    Answer reply;
    Reply answer;          // what the command answers in the session it started in
    bool ends_session;     // in that session
    bool update_in_place;  // an older build is installed: an update or a repair goes file by file
    bool off_origin;       // the archive lies on another server
  };
  // A refused session check answers null rather than the expired error. A confirmed one takes the
  // new username from the reply but keeps account_id 1, not the 99 it carries.
  const Case cases[] = {
      {"session check, refused", "session_validate", "{}", "POST", "/api/link.php", Answer::text(401, "no"),
       ok_answer("null"), true, false, false},
      {"session check, confirmed", "session_validate", "{}", "POST", "/api/link.php",
       Answer::json(200, R"({"username":"ada lovelace","account_id":99})"), ok_answer(ada_renamed), false, false, false},
      {"catalogue", "games_list", "{}", "POST", "/api/app/games.php", Answer::text(401, "no"), expired, true, false,
       false},
      {"full download, 401", "game_install", install, "GET", "/files/moon.zip", Answer::text(401, "no"), expired, true,
       false, false},
      {"full download, 403", "game_install", install, "GET", "/files/moon.zip", Answer::text(403, "no"), expired, true,
       false, false},
      {"full download off the origin", "game_install", install, "GET", "/files/moon.zip", Answer::text(401, "no"),
       expired, true, false, true},
      {"file-by-file update", "game_install", install, "GET", "/files/moon.zip", Answer::text(401, "no"), expired,
       true, true, false},
      {"file-by-file update off the origin", "game_install", install, "GET", "/files/moon.zip",
       Answer::text(403, "no"), expired, true, true, true},
      {"repair off the origin", "game_verify", install, "GET", "/files/moon.zip", Answer::text(401, "no"), expired,
       true, true, true},
  };
  for (const Case& c : cases) {
    // Off-origin rows queue and inspect their request at the second service, while sign-in and
    // sign-out always go through the main one.
    TestService& server = c.off_origin ? elsewhere : service;
    Game moon;
    moon.slug = "moon";
    moon.name = "Moon";
    moon.build = Build{"2.0", c.off_origin ? elsewhere.url(c.path) : c.path, 4096, std::nullopt, "run.sh"};
    app.library().replace_catalogue({{"moon", moon}});
    // An older installed build with its folder in place makes game_install and game_verify update
    // file by file, which shows up below as a Range header on the download.
    if (c.update_in_place) {
      ASSERT_TRUE(save_installed_games(context, {{"moon", InstalledGame{"1.0", "run.sh", 10}}}).ok());
      ASSERT_TRUE(fs::create_folders(data_folder() / "games" / "moon").ok());
    }
    // Each row runs twice: once with the answer arriving in the session that sent the request,
    // once after a sign-out and a new sign-in happened while the request was held.
    for (bool signed_in_again : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (signed_in_again ? ", signed in again meanwhile" : ", same session"));
      EXPECT_EQ(sign_in_through_link("tok-first", "ada"), ada);
      // The reply is held at the server until release_stalls, so the command is still in flight
      // when the session changes.
      server.enqueue(c.method, c.path, Answer(c.reply).stall());
      auto call = shell.invoke(c.command, c.args);
      // Waits until the request has reached the server, so it was sent with the first token before
      // any sign-out.
      ASSERT_TRUE(server.wait_for_stalls(1, 20s));
      std::string next_profile;
      if (signed_in_again) {
        // Sign-out itself calls the link endpoint, so an answer is queued for it first.
        service.enqueue("POST", "/api/link.php", Answer::json(200, "{}"));
        EXPECT_EQ(run("sign_out"), ok_answer("null"));
        next_profile = sign_in_through_link("tok-next", "grace");
      }
      server.release_stalls();
      // A timeout becomes a failed placeholder reply, so the comparisons below fail with a
      // readable value instead of throwing.
      const Reply answer = shell.wait_answer(call, 30s).value_or(Reply{false, "<no answer>"});
      const Recorded sent = server.requests_to(c.path).back();
      if (c.method == "GET") {
        // Only requests to the service's own origin carry the bearer token, and it is the first
        // session's token even after the second sign-in.
        EXPECT_EQ(sent.header("Authorization"),
                  c.off_origin ? std::nullopt : std::optional<std::string>("Bearer tok-first"));
        EXPECT_EQ(sent.header("Range").has_value(), c.update_in_place);
      }

      if (signed_in_again) {
        // The answer of a session check is the session stored now; the others keep theirs.
        EXPECT_EQ(answer, c.ends_session ? c.answer : ok_answer(next_profile));
        // Whatever the late answer says, the second session's token and profile stay.
        EXPECT_EQ(stored_token(), "tok-next");
        EXPECT_EQ(run("session_get"), ok_answer(next_profile));
      } else if (c.ends_session) {
        // Same session and refused: both the token and the profile file are gone.
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(stored_token(), std::nullopt);
        EXPECT_EQ(profile_bytes(), std::nullopt);
      } else {
        // Same session and confirmed: the token stays and session_get returns the updated profile.
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(stored_token(), "tok-first");
        EXPECT_EQ(run("session_get"), c.answer);
      }
    }
  }
}

// The fixture's keychain with a gate before every removal: the removal says it has come, then
// waits until a password is written or `patience` has passed.
class GatedKeychain final : public platform::Keychain {
 public:
  // patience bounds each removal's wait, so a removal held back without any write goes ahead after
  // that time.
  GatedKeychain(platform::MemoryKeychain& inner, std::chrono::milliseconds patience)
      : inner_(inner), patience_(patience) {}

  // Opening and lookups go straight to the wrapped keychain and never touch the gate.
  platform::KeychainStatus open_default() override { return inner_.open_default(); }
  platform::KeychainLookup find_generic_password(std::string_view service, std::string_view account) override {
    return inner_.find_generic_password(service, account);
  }
  platform::KeychainStatus add_generic_password(std::string_view service, std::string_view account,
                                                std::string_view data) override {
    // Adds and changes both count as a write. The flag is set only after the inner write returns,
    // so a removal released by it runs after the new password is stored.
    return written(inner_.add_generic_password(service, account, data));
  }
  platform::KeychainStatus change_generic_password(std::string_view service, std::string_view account,
                                                   std::string_view data) override {
    return written(inner_.change_generic_password(service, account, data));
  }
  platform::KeychainStatus delete_generic_password(std::string_view service, std::string_view account) override {
    // removal_waits_ is set and announced before waiting, which is what wait_for_removal sees. The
    // predicate lets a removal that comes after a write pass at once.
    std::unique_lock lock(mutex_);
    removal_waits_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, patience_, [&] { return written_; });
    // The lock is released before the inner delete so a concurrent write can take it meanwhile.
    lock.unlock();
    return inner_.delete_generic_password(service, account);
  }

  // True once any removal has reached the gate, false if limit passes first.
  bool wait_for_removal(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return removal_waits_; });
  }

 private:
  platform::KeychainStatus written(platform::KeychainStatus status) {
    std::lock_guard lock(mutex_);
    written_ = true;
    changed_.notify_all();
    return status;
  }

  platform::MemoryKeychain& inner_;
  std::chrono::milliseconds patience_;
  // Guards both flags; changed_ is notified when either one is set.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool removal_waits_ = false;
  // Never reset, so after the first write every later removal goes straight through.
  bool written_ = false;
};

// Looking at the stored token and clearing the session are one step: a sign-in that comes to
// store its token while a refused session is being cleared waits for the clear, and stays.
TEST_F(AccountTest, ASignInThatMeetsTheClearOfARefusedSessionStays) {
  sign_in_through_link("tok-first", "ada");
  // Only the clear below uses the gate, because context.keychain is switched after the first
  // sign-in has stored its token.
  GatedKeychain gated(keychain, 500ms);
  context.keychain = &gated;
  // The new sign-in's approval is held at the service until the clear has found the old token.
  service.enqueue("POST", "/api/link.php", approval("tok-next", "grace").stall());
  auto poll = shell.invoke("link_poll", R"({"deviceToken":"dev-1"})");
  ASSERT_TRUE(service.wait_for_stalls(1, 20s));
  // The clear runs on its own thread because its removal blocks at the gate until the sign-in
  // writes or patience runs out.
  std::thread clearing([&] { clear_refused_session(context, "tok-first"); });
  // Only once the clear has looked at the token and reached the removal is the held approval let
  // go, so the sign-in writes while the clear is in progress.
  ASSERT_TRUE(gated.wait_for_removal(20s));
  service.release_stalls();
  EXPECT_TRUE(shell.wait_answer(poll, 30s).value_or(Reply{false, "<no answer>"}).ok);
  // Joined after the poll answers, so the checks below see both steps finished.
  clearing.join();

  EXPECT_EQ(stored_token(), "tok-next");
  EXPECT_EQ(run("session_get"), ok_answer(approved_profile("grace")));
}

// A keychain that cannot be read tells no newer session: the refused one is cleared as far as
// it can be, as before.
TEST_F(AccountTest, ARefusedSessionBehindAnUnreadableKeychainIsCleared) {
  sign_in_as_ada();
  // With find forced to fail, the stored token cannot be compared with the refused one. The forced
  // status affects only find, so the removal still succeeds.
  keychain.force_status(Operation::find, status::not_available);
  clear_refused_session(context, "tok-ada");
  keychain.force_status(Operation::find, std::nullopt);
  EXPECT_FALSE(profile_bytes());
  EXPECT_FALSE(stored_token());
}

}  // namespace
}  // namespace pellaro::testing
