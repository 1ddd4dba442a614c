/*
 * Tests the games_list command end to end against a local test service. Each test scripts the
 * service's answer to the games endpoint, runs the command through the fixture, and then checks
 * three things: the reply JSON, the requests the service recorded, and the library's catalogue.
 * The fixture signs in with a token and seeds a one-game catalogue, so a reply that replaced the
 * catalogue can be told apart from one that left it alone. The parameterized failure cases also
 * check that an error keeps both the old catalogue and the stored token.
 */
#include "games/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "library_fixture.h"

namespace pellaro::testing {
namespace {

// The one path every test scripts an answer for and filters recorded requests by.
constexpr std::string_view endpoint = "/api/app/games.php";
// Replies are compared as exact text, so this must match the command's error JSON byte for byte;
// it is expected for any body that doesn't parse into the expected shape.
constexpr std::string_view bad_response =
    R"({"code":"bad_response","message":"Pellaro sent an unexpected response. Please try again later."})";
// Expected when the transport itself fails, which includes a 2xx body that breaks off and a
// service that is no longer listening.
constexpr std::string_view network =
    R"({"code":"network","message":"Can't reach Pellaro. Check your internet connection and try again."})";

class CatalogueTest : public GameLibraryTest {
 protected:
  // The seeded "old-game" entry is the marker: if it is still present after a run, the command did
  // not replace the catalogue.
  CatalogueTest() {
    use_service(service);
    sign_in("app-token-1");
    Game old;
    old.slug = "old-game";
    old.name = "Old";
    library.replace_catalogue({{"old-game", old}});
  }
  // The client's pooled connection goes first, so that the service need not wait for it to idle.
  ~CatalogueTest() override {
    // Pending tasks are drained before the raw http pointer is cleared, so no queued work uses the
    // client after it is reset.
    tasks.wait_idle();
    context.http = nullptr;
    client.reset();
  }

  void answer_with(Answer answer) {
    // The answer is captured by value, so each registered handler returns its own copy however
    // often the endpoint is called.
    service.on_post(std::string(endpoint), [answer](const Recorded&) { return answer; });
  }

  std::vector<std::string> catalogue_slugs() const {
    std::vector<std::string> slugs;
    // Only the slugs are compared, sorted, so the checks don't depend on the snapshot's iteration
    // order.
    for (const auto& [slug, game] : library.catalogue_snapshot()) slugs.push_back(slug);
    std::sort(slugs.begin(), slugs.end());
    return slugs;
  }

  TestService service;
};

TEST_F(CatalogueTest, SendsTheListRequestWithTheTokenAndAJsonBody) {
  answer_with(Answer::json(200, R"({"success":true})"));
  ASSERT_TRUE(run("games_list").ok);

  auto requests = service.requests_to(endpoint);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer app-token-1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  // The body is compared as exact text, so both the key order and the platform value are fixed.
  EXPECT_EQ(requests[0].body, R"({"action":"list","platform":"macos"})");
}

TEST_F(CatalogueTest, KeepsValidSlugsInOrderAndReplacesTheCatalogueWhole) {
  // Unknown keys at every level, array forms of Game and Build, a game without a build, an
  // upper-case slug, a 41-character slug and a duplicate.
  const std::string long_slug(41, 'a');
  // Traced: "moon-run" is kept, "Caps" is dropped for upper case, and the 41-character slug is
  // dropped for length. The ten-element array becomes a game by position (slug, name, then the
  // eight optional fields). The five-element build array maps to version, download_url, size,
  // sha256, executable. "bare" keeps a null build. Unknown keys like "zzz" and "unknown" are
  // silently dropped.
  answer_with(Answer::json(200, R"({"extra":{"x":[1,2]},"success":true,"games":[
    {"slug":"moon-run","name":"Moon Run","zzz":null,"platforms":["macos","windows"],
     "build":{"version":"1.0","download_url":"https://cdn.test/m.zip","size":1000,
              "sha256":null,"executable":"Moon.app","unknown":true}},
    {"slug":"Caps","name":"Refused"},
    {"slug":")" + long_slug + R"(","name":"Too long"},
    ["dup","First",null,null,null,null,null,null,null,null],
    {"slug":"dup","name":"Second","tagline":"t","build":["2.0","u",null,"ab","run.sh"]},
    {"name":"No build","slug":"bare","build":null}
  ],"message":"ignored"})"));

  Reply answer = run("games_list");
  ASSERT_TRUE(answer.ok) << answer.json;
  // The reply re-serializes every kept game with all ten fields in a fixed order, filling nulls.
  // It keeps both "dup" entries in response order.
  EXPECT_EQ(answer.json,
            R"([{"slug":"moon-run","name":"Moon Run","tagline":null,"description":null,"cover_url":null,)"
            R"("hero_url":null,"page_url":null,"age_rating":null,"platforms":["macos","windows"],)"
            R"("build":{"version":"1.0","download_url":"https://cdn.test/m.zip","size":1000,"sha256":null,)"
            R"("executable":"Moon.app"}},)"
            R"({"slug":"dup","name":"First","tagline":null,"description":null,"cover_url":null,)"
            R"("hero_url":null,"page_url":null,"age_rating":null,"platforms":null,"build":null},)"
            R"({"slug":"dup","name":"Second","tagline":"t","description":null,"cover_url":null,)"
            R"("hero_url":null,"page_url":null,"age_rating":null,"platforms":null,)"
            R"("build":{"version":"2.0","download_url":"u","size":null,"sha256":"ab","executable":"run.sh"}},)"
            R"({"slug":"bare","name":"No build","tagline":null,"description":null,"cover_url":null,)"
            R"("hero_url":null,"page_url":null,"age_rating":null,"platforms":null,"build":null}])");

  // Four games were replied but only three slugs are stored: the duplicate collapses, and the
  // later entry wins, as the next lines check.
  EXPECT_EQ(catalogue_slugs(), (std::vector<std::string>{"bare", "dup", "moon-run"}));
  auto dup = library.find_game("dup");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->name, "Second");
  ASSERT_TRUE(dup->build);
  EXPECT_EQ(dup->build->executable, "run.sh");
}

TEST_F(CatalogueTest, SuccessWithoutGamesEmptiesTheCatalogue) {
  answer_with(Answer::json(200, R"({"success":true})"));
  // A missing games key means an empty list, and the catalogue is emptied rather than kept.
  EXPECT_EQ(run("games_list"), (Reply{true, "[]"}));
  EXPECT_TRUE(catalogue_slugs().empty());
}

struct FailureCase {
  const char* name;
  int status;
  std::string body;
  std::string expected;  // the error answer
};

class CatalogueFailureTest : public CatalogueTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CatalogueFailureTest, AnswersTheErrorAndKeepsTheCatalogue) {
  const FailureCase& c = GetParam();
  answer_with(Answer::json(c.status, c.body));
  EXPECT_EQ(run("games_list"), (Reply{false, c.expected}));
  // The seeded catalogue survives every failure case unchanged.
  EXPECT_EQ(catalogue_slugs(), std::vector<std::string>{"old-game"});
  // Only a 401 clears the token; none of these cases may touch it.
  EXPECT_EQ(stored_token(), "app-token-1");
}

// The size text is spliced in raw, so number forms that JSON allows but the parser must refuse can
// be tested.
std::string game_with(const std::string& build_size) {
  return R"({"success":true,"games":[{"slug":"g","name":"G","build":{"version":"1","download_url":"u",)"
         R"("size":)" + build_size + R"(,"executable":"e"}}]})";
}

// 404 and 428 get their own errors whatever the body says. A false success flag gives games_failed
// with the service's message, or an empty one. Every other case is a malformed reply: bad syntax,
// trailing text, wrong types, duplicate keys, a missing required field, wrong array lengths, or a
// size outside 0 to 2^64-1. One bad game fails the whole reply rather than being skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogueFailureTest,
    ::testing::Values(
        FailureCase{"status404", 404, R"({"success":true})",
                    error_json("games_unavailable", "The game library isn't available on Pellaro yet.")},
        FailureCase{"status428", 428, R"({"success":true})",
                    error_json("legal_acceptance_required",
                               "Accept the updated Terms on 127.0.0.1 to keep using your account.")},
        FailureCase{"successFalseWithoutMessage", 200, R"({"success":false,"games":[{"slug":"a","name":"A"}]})",
                    error_json("games_failed", "")},
        FailureCase{"status500WithServiceMessage", 500, R"({"success":false,"message":"Down for upkeep"})",
                    error_json("games_failed", "Down for upkeep")},
        FailureCase{"status500WithHtml", 500, "<html><body>Oops</body></html>", std::string(bad_response)},
        FailureCase{"emptyBody", 200, "", std::string(bad_response)},
        FailureCase{"textAfterTheValue", 200, R"({"success":true} x)", std::string(bad_response)},
        FailureCase{"sizeWithFraction", 200, game_with("10.5"), std::string(bad_response)},
        FailureCase{"sizeInExponentForm", 200, game_with("1e3"), std::string(bad_response)},
        FailureCase{"negativeSize", 200, game_with("-1"), std::string(bad_response)},
        FailureCase{"sizeAsText", 200, game_with(R"("10")"), std::string(bad_response)},
        FailureCase{"sizeBeyond64Bits", 200, game_with("18446744073709551616"), std::string(bad_response)},
        FailureCase{"messageNull", 200, R"({"success":true,"message":null})", std::string(bad_response)},
        FailureCase{"gamesNull", 200, R"({"success":true,"games":null})", std::string(bad_response)},
        FailureCase{"successAsText", 200, R"({"success":"true"})", std::string(bad_response)},
        FailureCase{"slugTwice", 200, R"({"success":true,"games":[{"slug":"a","slug":"b","name":"A"}]})",
                    std::string(bad_response)},
        FailureCase{"slugMissing", 200, R"({"success":true,"games":[{"name":"A"}]})", std::string(bad_response)},
        FailureCase{"slugNumber", 200, R"({"success":true,"games":[{"slug":7,"name":"A"}]})",
                    std::string(bad_response)},
        FailureCase{"platformWithNumber", 200,
                    R"({"success":true,"games":[{"slug":"a","name":"A","platforms":["macos",1]}]})",
                    std::string(bad_response)},
        FailureCase{"buildAsText", 200, R"({"success":true,"games":[{"slug":"a","name":"A","build":"x"}]})",
                    std::string(bad_response)},
        FailureCase{"buildWithoutExecutable", 200,
                    R"({"success":true,"games":[{"slug":"a","name":"A","build":{"version":"1","download_url":"u"}}]})",
                    std::string(bad_response)},
        FailureCase{"gameArrayOfNine", 200, R"({"success":true,"games":[["a","A",null,null,null,null,null,null,null]]})",
                    std::string(bad_response)},
        FailureCase{"buildArrayOfSix", 200,
                    R"({"success":true,"games":[{"slug":"a","name":"A","build":["1","u",null,null,"e",null]}]})",
                    std::string(bad_response)},
        FailureCase{"responseArrayTooLong", 200, R"([true,"",[],1])", std::string(bad_response)},
        FailureCase{"oneBadGameAmongGoodOnes", 200,
                    R"({"success":true,"games":[{"slug":"a","name":"A"},{"slug":"b","name":null}]})",
                    std::string(bad_response)}),
    [](const auto& info) { return std::string(info.param.name); });

// The array form of the response may hold just the success flag; the missing games then count as
// empty.
TEST_F(CatalogueTest, ResponseArrayMayStopEarly) {
  answer_with(Answer::json(200, R"([true])"));
  EXPECT_EQ(run("games_list"), (Reply{true, "[]"}));
}

TEST_F(CatalogueTest, OtherClientErrorStatusWithAWellFormedBodyCountsLikeSuccess) {
  // A 403 gets no special handling: the body alone decides the outcome.
  answer_with(Answer::json(403, R"({"success":true,"games":[{"slug":"a","name":"A"}]})"));
  ASSERT_TRUE(run("games_list").ok);
  EXPECT_EQ(catalogue_slugs(), std::vector<std::string>{"a"});
}

TEST_F(CatalogueTest, Status401ClearsTheSessionWithoutReadingTheBody) {
  // A body that never ends: reading it would hang until the time-out.
  answer_with(Answer::json(401, R"({"success":true})").stall_after(0));
  EXPECT_EQ(run("games_list"),
            (Reply{false, error_json("session_expired", "Your session has expired. Please sign in again.")}));
  // The session is cleared by removing the stored token.
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_EQ(catalogue_slugs(), std::vector<std::string>{"old-game"});
  // The held connection is released so teardown can finish.
  service.release_stalls();
}

TEST_F(CatalogueTest, WithoutATokenNothingIsSent) {
  (void)keychain.delete_generic_password(build::identifier, "app_token");
  EXPECT_EQ(run("games_list"), (Reply{false, error_json("signed_out", "Sign in to continue.")}));
  // The token check happens before any request is made.
  EXPECT_TRUE(service.requests().empty());
}

// A 2xx body that breaks off is a failure to reach the service; a status that answers by itself
// does so without waiting for its body.
TEST_F(CatalogueTest, BodiesThatBreakOffOrStall) {
  // The extra message makes the body long enough that cut_after(5) always ends it partway.
  const std::string games = R"({"success":true,"games":[],"message":"a body long enough to be cut"})";
  const Reply expired{false, serialize_app_error(make_error("session_expired", "Your session has expired. Please sign in again."))};
  struct Case {
    const char* name;
    Answer answer;
    Reply expected;
  };
  const Case cases[] = {
      {"200 cut inside the body", Answer::json(200, games).cut_after(5), Reply{false, std::string(network)}},
      {"200 chunked body cut", Answer::json(200, games).chunked().cut_after(5), Reply{false, std::string(network)}},
      {"401 with a stalled body", Answer::json(401, games).stall_after(5), expired},
      {"401 with a cut body", Answer::json(401, games).cut_after(5), expired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signing in again each round is needed because the 401 cases clear the token.
    sign_in("app-token-1");
    answer_with(c.answer);
    EXPECT_EQ(run("games_list"), c.expected);
    EXPECT_EQ(catalogue_slugs(), std::vector<std::string>{"old-game"});
    // Stalled connections are released before the next case registers its answer.
    service.release_stalls();
  }
}

TEST_F(CatalogueTest, NoServiceIsANetworkFailure) {
  ServiceConfig gone;
  {
    // The service is destroyed at the end of this scope, so its config names an endpoint with
    // nothing listening.
    TestService closed;
    gone = closed.config();
  }
  // context.http holds a raw pointer, so it must be repointed at the new client before running.
  client = std::make_unique<api::ServiceClient>(gone);
  context.http = client.get();
  EXPECT_EQ(run("games_list"), (Reply{false, std::string(network)}));
}

}  // namespace
}  // namespace pellaro::testing
