/*
 * Checks the device-link sign-in commands (link_start, link_poll, link_open_browser) end to end,
 * and the date functions behind the code's lifetime. Each fixture test queues a canned answer at
 * the test service, runs one command through the headless shell, and compares the answer the
 * command gives. It then inspects the requests the service recorded, the keychain token and the
 * profile file. The LinkDates tests call parse_rfc2822, parse_rfc3339 and link_expires_in
 * directly, with no service involved. Across the cases, expires_in is the expiry minus the
 * answer's Date header in whole seconds, clamped to 0..1800, and is 1800 when either time cannot
 * be read.
 */
#include "auth/link.h"

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "auth/dates.h"

namespace pellaro::testing {
namespace {

using Operation = platform::MemoryKeychain::Operation;
namespace status = platform::keychain_status;

// The Date header sent with every answer by default; good_create's expires_at lies exactly ten
// minutes after it, so a good create answer carries expires_in 600.
constexpr const char* service_date = "Tue, 15 Dec 2026 07:31:37 GMT";
constexpr const char* good_create =
    R"({"success":true,"user_code":"AB12cd","device_token":"dev-1","expires_at":"2026-12-15T07:41:37Z"})";

class LinkTest : public AccountTest {
 protected:
  // Queues one answer for the link endpoint. By default it carries service_date; passing nullopt
  // strips the Date header altogether instead of sending an empty one.
  void answer_link(int http_status, std::string body, std::optional<std::string> date = service_date) {
    Answer answer = Answer::json(http_status, std::move(body));
    if (date) answer.header("Date", *date);
    else answer.without_date();
    service.enqueue("POST", "/api/link.php", std::move(answer));
  }
  // Builds the answer link_start gives for a good create answer. The user code and device token
  // are always AB12cd and dev-1 here, and link_url is the test service's own origin plus
  // /link?code=AB12cd.
  std::string start_answer(const std::string& expires_at, unsigned expires_in) const {
    return R"({"user_code":"AB12cd","device_token":"dev-1","expires_at":")" + expires_at +
           R"(","expires_in":)" + std::to_string(expires_in) + R"(,"link_url":")" + service.origin() +
           R"(/link?code=AB12cd"})";
  }
};

TEST_F(LinkTest, StartSendsTheCreateRequestWithoutTheToken) {
  // A token is stored first so the missing Authorization header below shows that create requests
  // never carry it.
  store_token("tok-secret");
  answer_link(200, good_create);
  EXPECT_EQ(run("link_start"), ok_answer(start_answer("2026-12-15T07:41:37Z", 600)));
  auto requests = service.requests_to("/api/link.php");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"action":"create","service":"pellaro"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_FALSE(requests[0].header("Authorization"));
}

// The body decides, whatever the status; only a 429 is looked at, and only after the body reads.
TEST_F(LinkTest, StartStatusAndBodyCases) {
  // expected is the whole answer, ok flag and JSON, compared as one value.
  struct Case {
    int status;
    std::string body;
    Reply expected;
  };
  // The text every unreadable or mistyped body answers with, under the code bad_response.
  const std::string bad = "Pellaro sent an unexpected response. Please try again later.";
  // Reading across the cases: a 500 with a good body still succeeds, and success false gives
  // link_failed with the body's message or a default. A good success without expires_at or with a
  // null device_token also fails as link_failed. JSON null where a string or boolean is expected,
  // a duplicate key, a fractional account_id, trailing data and very deep nesting each make the
  // body unreadable. Unknown keys are ignored.
  const Case cases[] = {
      {500, good_create, ok_answer(start_answer("2026-12-15T07:41:37Z", 600))},
      {200, R"({"success":false})", error_answer("link_failed", "Unable to create a sign-in code.")},
      {200, R"({"success":false,"message":"Service paused."})", error_answer("link_failed", "Service paused.")},
      {200, R"({"success":true,"user_code":"AB12cd","device_token":"dev-1"})",
       error_answer("link_failed", "Unable to create a sign-in code.")},
      {200, R"({"success":true,"user_code":"AB12cd","device_token":null,"expires_at":"x"})",
       error_answer("link_failed", "Unable to create a sign-in code.")},
      {429, R"({"message":"Slow down."})", error_answer("rate_limited", "Slow down.")},
      {429, "{}", error_answer("rate_limited", "")},
      {429, "<html>busy</html>", error_answer("bad_response", bad)},
      {200, "<html>ok</html>", error_answer("bad_response", bad)},
      {200, R"({"success":true,"message":null})", error_answer("bad_response", bad)},
      {200, R"({"success":null})", error_answer("bad_response", bad)},
      {200, R"({"success":true,"success":true})", error_answer("bad_response", bad)},
      {200, R"({"account_id":1.5})", error_answer("bad_response", bad)},
      {200, R"({"success":false} [])", error_answer("bad_response", bad)},
      {200, R"([true,"",null,null,"AB12cd","dev-1","2026-12-15T07:41:37Z"])", error_answer("bad_response", bad)},
      {200, R"([true,"",null,null,"AB12cd","dev-1","2026-12-15T07:41:37Z",null,null,null,null,null,null])",
       ok_answer(start_answer("2026-12-15T07:41:37Z", 600))},
      {200, R"({"success":true,"user_code":"AB12cd","device_token":"dev-1","expires_at":"2026-12-15T07:41:37Z","email":null,"other":{"a":[1]}})",
       ok_answer(start_answer("2026-12-15T07:41:37Z", 600))},
      {200, R"({"success":true,"user_code":"AB12cd","device_token":"dev-1","expires_at":"2026-12-15T07:41:37Z","other":)" +
                std::string(100000, '[') + std::string(100000, ']') + "}",
       error_answer("bad_response", bad)},
  };
  // Each case queues exactly one answer and makes exactly one request, so answers and commands
  // pair up in order.
  for (const Case& c : cases) {
    // The trace cuts the body at 120 characters so the deeply nested case stays readable in
    // failure output.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 120));
    answer_link(c.status, c.body);
    EXPECT_EQ(run("link_start"), c.expected);
  }
}

// The lifetime is computed against the service's own clock, its Date header, never the local
// clock.
TEST_F(LinkTest, ExpiresInComesFromTheDateHeaderAndTheExpiry) {
  struct Case {
    std::optional<std::string> date;
    std::string expires_at;
    unsigned expires_in;
  };
  // Worked examples against the Date header: an expiry 2 hours later gives 7200, clamped to 1800,
  // and an earlier expiry clamps to 0. Fractions are dropped, so 1.999 s gives 1 and -0.9 s gives
  // 0. Offsets shift the instant, so +00:29 against a wall time 30 minutes ahead leaves 60.
  // Lowercase t and z and a space separator are accepted. An expiry without offset, an impossible
  // day, a missing or unreadable Date, and a Date naming the wrong weekday all fall back to 1800.
  const Case cases[] = {
      {service_date, "2026-12-15T07:41:37Z", 600},
      {service_date, "2026-12-15T08:31:37+01:00", 0},
      {service_date, "2026-12-15T09:31:37Z", 1800},
      {service_date, "2026-12-15T07:30:00Z", 0},
      {service_date, "2026-12-15T07:31:37.900Z", 0},
      {service_date, "2026-12-15T07:31:36.100Z", 0},
      {service_date, "2026-12-15T07:31:38.999999999999Z", 1},
      {service_date, "2026-12-15t07:56:37z", 1500},
      {service_date, "2026-12-15 07:46:37-00:00", 900},
      {service_date, "2026-12-15T07:01:37-00:30", 0},
      {service_date, "2026-12-15T08:01:37+00:29", 60},
      {service_date, "600", 1800},
      {service_date, "2026-12-15T07:41:37", 1800},
      {service_date, "2026-02-30T07:41:37Z", 1800},
      {std::nullopt, "2026-12-15T07:41:37Z", 1800},
      {"yesterday", "2026-12-15T07:41:37Z", 1800},
      {"Tue, 15 Dec 2026 07:31:37 +0100", "2026-12-15T07:31:37Z", 1800},
      {"15 Dec 2026 07:31 GMT", "2026-12-15T07:32:00Z", 60},
      {"Wed, 15 Dec 2026 07:31:37 GMT", "2026-12-15T07:41:37Z", 1800},
      // Far-off expiries, long texts: the whole answer path, header and body included.
      {service_date, "2263-01-01T00:00:00Z", 1800},
      {service_date, "9999-12-31T23:59:59Z", 1800},
      {service_date, "1600-01-01T00:00:00Z", 0},
      {std::string(100000, ' ') + service_date, "2026-12-15T07:41:37Z", 600},
      {service_date, "2026-12-15T07:41:37." + std::string(100000, '9') + "Z", 600},
  };
  // Each case builds a minimal good create body around its expires_at and sends its own Date, so
  // only the two times vary.
  for (const Case& c : cases) {
    // Cut to 80 characters because some inputs are 100000 characters long.
    SCOPED_TRACE(c.date.value_or("<no Date>").substr(0, 80) + " / " + c.expires_at.substr(0, 80));
    answer_link(200,
                R"({"success":true,"user_code":"AB12cd","device_token":"dev-1","expires_at":")" +
                    c.expires_at + R"("})",
                c.date);
    EXPECT_EQ(run("link_start"), ok_answer(start_answer(c.expires_at, c.expires_in)));
  }
}

// reference is the instant every accepted form below must equal.
TEST(LinkDates, Rfc2822Forms) {
  const auto reference = parse_rfc3339("2026-12-15T07:31:37Z");
  ASSERT_TRUE(reference);
  // Accepted variants of one instant: lowercase names, the UT and Z zones, a named EST zone read
  // as five hours behind, a +0100 offset, no space after the comma, and a two-digit year.
  for (const char* same : {"Tue, 15 Dec 2026 07:31:37 GMT", "tue, 15 dec 2026 07:31:37 ut",
                           "15 Dec 2026 02:31:37 EST", "Tue,15 Dec 2026 08:31:37 +0100",
                           "Tue, 15 Dec 26 07:31:37 Z"}) {
    EXPECT_EQ(parse_rfc2822(same), reference) << same;
  }
  // Refused: a missing zone, day 32, an unknown month name, hour 24, offset minutes of 60, an RFC
  // 3339 text and the empty string.
  for (const char* refused : {"Tue, 15 Dec 2026 07:31:37", "Tue, 32 Dec 2026 07:31:37 GMT",
                              "Tue, 15 Dez 2026 07:31:37 GMT", "Tue, 15 Dec 2026 24:00:00 GMT",
                              "Tue, 15 Dec 2026 07:31:37 +0160", "2026-12-15T07:31:37Z", ""}) {
    EXPECT_FALSE(parse_rfc2822(refused)) << refused;
  }
  // A two-digit year of 99 is read as 1999, while 26 above is read as 2026.
  EXPECT_EQ(parse_rfc2822("Fri, 1 Jan 99 00:00:00 GMT"), parse_rfc3339("1999-01-01T00:00:00Z"));
}

// Instants thousands of years apart subtract exactly, and texts of any length are read in one
// pass: the answer is always the one the clamp to 0..1800 gives.
TEST(LinkDates, FarInstantsAndLongTextsFollowTheSameRules) {
  // The fixed date here is passed straight to link_expires_in, with no header or service involved.
  struct Case {
    std::string date, expires_at;
    unsigned expires_in;
  };
  const std::string spaces(100000, ' ');
  // Beyond the plain clamp: half a second short of ten minutes gives 599, not 600. Extreme offsets
  // of +2359 and -23:59 still compare correctly. A fraction without an offset is refused and gives
  // 1800. Years of five digits and a day of 100000 digits are unreadable, which also gives 1800.
  const Case cases[] = {
      {service_date, "2263-01-01T00:00:00Z", 1800},
      {service_date, "9999-12-31T23:59:59.999999999Z", 1800},
      {service_date, "1600-01-01T00:00:00Z", 0},
      {service_date, "0000-01-01T00:00:00Z", 0},
      {"1 Jan 1000 00:00:00 GMT", "9999-12-31T23:59:59Z", 1800},
      {"31 Dec 9999 23:59:59 GMT", "1000-01-01T00:00:00Z", 0},
      {"31 Dec 9999 23:50:00 GMT", "9999-12-31T23:59:59.5Z", 599},
      {"31 Dec 9999 23:59:59 +2359", "9999-12-31T23:59:59+00:00", 1800},
      {"Sat, 1 Jan 0000 00:00:00 +2359", "0000-01-01T00:00:00-23:59", 1800},
      {spaces + service_date, "2026-12-15T07:41:37Z", 600},
      {"Tue," + spaces + "15" + spaces + "Dec" + spaces + "2026" + spaces + "07:31:37" + spaces + "GMT" + spaces,
       "2026-12-15T07:41:37Z", 600},
      {service_date, "2026-12-15T07:41:37." + std::string(100000, '9') + "Z", 600},
      {service_date, "2026-12-15T07:41:37." + std::string(100000, '0') + "1Z", 600},
      {service_date, "2026-12-15T07:41:37." + std::string(100000, '9'), 1800},
      {spaces, "2026-12-15T07:41:37Z", 1800},
      {std::string(100000, '1') + " Dec 2026 07:31:37 GMT", "2026-12-15T07:41:37Z", 1800},
      {"15 Dec 12026 07:31:37 GMT", "2026-12-15T07:41:37Z", 1800},
      {service_date, "12026-12-15T07:41:37Z", 1800},
  };
  // Each case checks only the returned seconds, not how either text was parsed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date.substr(0, 60) + " / " + c.expires_at.substr(0, 60));
    EXPECT_EQ(link_expires_in(c.date, c.expires_at), c.expires_in);
  }
}

TEST_F(LinkTest, DateHeaderWithBytesOutsideVisibleAsciiCountsAsAbsent) {
  // The header would otherwise give 600; its trailing bytes outside visible ASCII make it
  // unreadable, so the 1800 fallback is expected.
  answer_link(200, good_create, "Tue, 15 Dec 2026 07:31:37 GMT\xc2\xa0");
  EXPECT_EQ(run("link_start"), ok_answer(start_answer("2026-12-15T07:41:37Z", 1800)));
}

TEST_F(LinkTest, UserCodeStandsUnescapedInTheLinkUrl) {
  // expires_at is unreadable here on purpose: that alone does not fail the command, so the check
  // can focus on the URL.
  answer_link(200, R"({"success":true,"user_code":"a&b c","device_token":"d","expires_at":"x"})");
  Reply reply = run("link_start");
  ASSERT_TRUE(reply.ok) << reply.json;
  // The & and the space appear raw after code=, with no percent-encoding.
  EXPECT_NE(reply.json.find(R"("link_url":")" + service.origin() + R"(/link?code=a&b c")"), std::string::npos)
      << reply.json;
}

TEST_F(LinkTest, StartWithTheServiceGoneIsNetwork) {
  // Port 1 on the loopback address, where nothing is expected to listen, so the connection itself
  // fails and the command answers network rather than bad_response.
  api::ServiceClient closed(ServiceConfig{"https://127.0.0.1:1", ""});
  context.http = &closed;
  EXPECT_EQ(run("link_start"),
            error_answer("network", "Can't reach Pellaro. Check your internet connection and try again."));
}

// An answer whose body breaks off cannot be read, whatever its status: the sign-in screen shows
// the failure instead of polling on as if the service were out of reach.
TEST_F(LinkTest, ABodyThatBreaksOffIsABadResponse) {
  struct Case {
    const char* command;
    const char* args;
    Answer answer;
  };
  // The body must be long enough that cutting it after 10 bytes leaves it incomplete.
  const std::string pending = R"({"success":true,"status":"pending","message":"a body long enough to be cut"})";
  const Case cases[] = {
      {"link_start", "{}", Answer::json(200, good_create).cut_after(10)},
      {"link_start", "{}", Answer::json(200, good_create).chunked().cut_after(10)},
      {"link_poll", R"({"deviceToken":"dev-1"})", Answer::json(200, pending).cut_after(10)},
      {"link_poll", R"({"deviceToken":"dev-1"})", Answer::json(429, pending).chunked().cut_after(10)},
      // Held until the request's own 20 s limit ends it.
      {"link_poll", R"({"deviceToken":"dev-1"})", Answer::json(200, pending).stall_after(10)},
  };
  // A cut body counts as unreadable even with a 429 status, so rate limiting never applies to it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    service.enqueue("POST", "/api/link.php", c.answer);
    EXPECT_EQ(run(c.command, c.args),
              error_answer("bad_response", "Pellaro sent an unexpected response. Please try again later."));
    // Frees any answer the service still holds, so a stalled connection does not carry into the
    // next case.
    service.release_stalls();
  }
}

TEST_F(LinkTest, OpenBrowserChecksTheCodeAndOpensTheLinkPage) {
  struct Case {
    const char* code;
    bool valid;
  };
  // A valid code is exactly six ASCII letters or digits. Five or seven characters, a hyphen,
  // non-ASCII bytes and the empty string are all refused.
  const Case cases[] = {{"aB3xY9", true}, {"ABCDEF", true}, {"123456", true}, {"aB3xY", false},
                        {"aB3xY9z", false}, {"aB-xY9", false}, {"aB\xc3\xa9xY", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The opener records each URL it is asked to open; clearing it makes each case's check see
    // only its own call.
    opener.opened.clear();
    const Reply reply = run("link_open_browser", R"({"userCode":")" + std::string(c.code) + R"("})");
    if (c.valid) {
      EXPECT_EQ(reply, ok_answer("null"));
      // The page opened is the service origin plus /link?code= and the code, unchanged.
      EXPECT_EQ(opener.opened, std::vector<std::string>{service.origin() + "/link?code=" + c.code});
    } else {
      EXPECT_EQ(reply, error_answer("invalid", "Invalid sign-in code."));
      // A refused code never reaches the opener.
      EXPECT_TRUE(opener.opened.empty());
    }
  }
}

TEST_F(LinkTest, OpenBrowserFailureCarriesTheOpenersText) {
  // The opener's failure text is passed through whole after a fixed prefix.
  opener.failure = "xdg-open exited with status 3";
  EXPECT_EQ(run("link_open_browser", R"({"userCode":"ABC123"})"),
            error_answer("browser", "Couldn't open your browser: xdg-open exited with status 3"));
}

TEST_F(LinkTest, MissingArgumentsAreRefusedByTheShellAndSendNothing) {
  // The shell refuses a missing userCode with its own missing_key refusal before any command runs.
  EXPECT_EQ(run("link_open_browser"), (Reply{false, json::write_compact(refusals::missing_key("link_open_browser", "userCode"))}));
  // A number where deviceToken must be a string is refused the same way.
  EXPECT_EQ(run("link_poll", R"({"deviceToken":5})").ok, false);
  EXPECT_TRUE(opener.opened.empty());
  // Neither refusal reaches the opener or the service.
  EXPECT_TRUE(service.requests().empty());
}

// Every status and body case of a poll, and whether it stored a session.
TEST_F(LinkTest, PollCases) {
  struct Case {
    int status;
    std::string body;
    Reply expected;
  };
  // Reading across the cases: pending counts only with success true and exact lowercase.
  // Cancelled, blocked and expired need no success flag. An approval missing app_token or username
  // reads as a code already used.
  const std::string bad = "Pellaro sent an unexpected response. Please try again later.";
  // legal_review answers always point at this page of the service's origin, whatever the body
  // says.
  const std::string legal_url = service.origin() + "/legal-review";
  // A 428, or a 200 carrying error legal_acceptance_required, becomes legal_review regardless of
  // other fields, as long as the body is JSON.
  const Case cases[] = {
      {200, R"({"success":true,"status":"pending"})", ok_answer(R"({"status":"pending"})")},
      {200, R"({"status":"pending"})", error_answer("link_failed", "Sign-in failed. Please try again.")},
      {200, R"({"success":true,"status":"Pending"})", error_answer("link_failed", "Sign-in failed. Please try again.")},
      {200, R"({"success":true})", error_answer("link_failed", "Sign-in failed. Please try again.")},
      {200, R"({"success":true,"status":"odd","message":"Try later."})", error_answer("link_failed", "Try later.")},
      {200, R"({"success":false,"status":"approved","app_token":"t","account_id":1,"username":"u"})",
       error_answer("link_failed", "Sign-in failed. Please try again.")},
      {200, R"({"status":"cancelled"})", error_answer("link_cancelled", "Sign-in was cancelled on the website.")},
      {200, R"({"success":true,"status":"expired"})", error_answer("link_expired", "This sign-in code expired. Please start again.")},
      {200, R"({"status":"blocked","message":"Account locked."})", error_answer("link_blocked", "Account locked.")},
      {200, R"({"status":"blocked"})", error_answer("link_blocked", "")},
      {200, R"({"success":true,"status":"approved","app_token":"t","account_id":1})",
       error_answer("link_failed", "This sign-in code was already used. Please start again.")},
      {200, R"({"success":true,"status":"approved","account_id":1,"username":"u"})",
       error_answer("link_failed", "This sign-in code was already used. Please start again.")},
      {428, R"({"success":true,"status":"approved","app_token":"t","account_id":1,"username":"u","message":"Accept the terms."})",
       ok_answer(R"({"status":"legal_review","message":"Accept the terms.","url":")" + legal_url + R"("})")},
      {428, "{}", ok_answer(R"({"status":"legal_review","message":"","url":")" + legal_url + R"("})")},
      {200, R"({"error":"legal_acceptance_required","status":"pending","success":true})",
       ok_answer(R"({"status":"legal_review","message":"","url":")" + legal_url + R"("})")},
      {428, "not json", error_answer("bad_response", bad)},
      {200, R"({"status":"pending","success":true,"message":null})", error_answer("bad_response", bad)},
      {500, R"({"success":true,"status":"pending"})", ok_answer(R"({"status":"pending"})")},
  };
  // Each case's answer is consumed by exactly one poll.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    service.enqueue("POST", "/api/link.php", Answer::json(c.status, c.body));
    EXPECT_EQ(run("link_poll", R"({"deviceToken":"dev-1"})"), c.expected);
    // Even the 428 case, whose body holds a full approval, leaves nothing stored.
    EXPECT_FALSE(stored_token()) << "nothing but an approval stores a token";
    EXPECT_FALSE(profile_bytes());
  }
  // Every poll sends the device token from its arguments and never the stored token.
  for (const auto& request : service.requests_to("/api/link.php")) {
    EXPECT_EQ(request.body, R"({"action":"status","device_token":"dev-1"})");
    EXPECT_FALSE(request.header("Authorization"));
  }
}

TEST_F(LinkTest, ApprovalStoresTheTokenAndTheProfileAndAnswersIt) {
  // An earlier token must be replaced by the approval's token.
  store_token("old-token");
  // The approval gives a negative account_id and no profile_picture_url, both of which are
  // accepted.
  service.enqueue("POST", "/api/link.php",
                  Answer::json(200, R"({"success":true,"status":"approved","app_token":"new-token",)"
                                    R"("account_id":-5,"username":"ada","email":null,"preferred_language":"en"})"));
  // The missing picture is stored and answered as null, in fixed key order.
  const std::string profile =
      R"({"account_id":-5,"username":"ada","email":null,"profile_picture_url":null,"preferred_language":"en"})";
  EXPECT_EQ(run("link_poll", R"({"deviceToken":"dev-1"})"),
            ok_answer(R"({"status":"approved","profile":)" + profile + "}"));
  EXPECT_EQ(stored_token(), "new-token");
  // The file is written indented by two spaces, one key per line, in the same key order.
  EXPECT_EQ(profile_bytes(),
            "{\n  \"account_id\": -5,\n  \"username\": \"ada\",\n  \"email\": null,\n"
            "  \"profile_picture_url\": null,\n  \"preferred_language\": \"en\"\n}");
  // session_get answers the same profile from the stores just written.
  EXPECT_EQ(run("session_get"), ok_answer(profile));
}

// Storing stops at the first failure and rolls nothing back.
TEST_F(LinkTest, ApprovalStoreFailures) {
  // approved is a minimal approval: the token, account id and username, nothing more.
  const std::string approved =
      R"({"success":true,"status":"approved","app_token":"tok","account_id":1,"username":"u"})";
  // The expected texts are built with describe_keychain_status, so they follow whatever text the
  // platform layer gives each status.
  const std::string unavailable = "The system keychain is unavailable: Couldn't access platform secure storage: " +
                                  platform::describe_keychain_status(status::not_available);
  const std::string not_saved = "Couldn't save your session: Platform secure storage failure: " +
                                platform::describe_keychain_status(status::auth_failed);

  // Opening the keychain fails before anything is written.
  keychain.force_status(Operation::open_default, status::not_available);
  service.enqueue("POST", "/api/link.php", Answer::json(200, approved));
  EXPECT_EQ(run("link_poll", R"({"deviceToken":"d"})"), error_answer("keychain", unavailable));
  // The forced status is lifted again so the next step reaches the store.
  keychain.force_status(Operation::open_default, std::nullopt);

  // Opening works but adding the token fails.
  keychain.force_status(Operation::add, status::auth_failed);
  service.enqueue("POST", "/api/link.php", Answer::json(200, approved));
  EXPECT_EQ(run("link_poll", R"({"deviceToken":"d"})"), error_answer("keychain", not_saved));
  keychain.force_status(Operation::add, std::nullopt);
  // Nothing was stored, so the profile write never ran.
  EXPECT_FALSE(stored_token());
  EXPECT_FALSE(profile_bytes());

  // The token is saved, then finding the data folder fails with this text, which the command
  // passes on under internal.
  platform::FailingDataDir failing("no home folder");
  context.data_dir = &failing;
  service.enqueue("POST", "/api/link.php", Answer::json(200, approved));
  EXPECT_EQ(run("link_poll", R"({"deviceToken":"d"})"), error_answer("internal", "no home folder"));
  // No rollback: the saved token remains beside no profile.
  EXPECT_EQ(stored_token(), "tok") << "the token stays after a later step fails";
  // Restores the fixture's own resolver for the last step.
  context.data_dir = data_dir.get();

  // A file where the data folder should be: the folder cannot be made.
  ASSERT_TRUE(fs::create_folders(data_folder().parent_path()).ok());
  // A plain file at the data folder's path makes creating the folder fail with an io error.
  ASSERT_TRUE(fs::write_file(data_folder(), "x").ok());
  service.enqueue("POST", "/api/link.php", Answer::json(200, approved));
  Reply reply = run("link_poll", R"({"deviceToken":"d"})");
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.json.find(R"("code":"io","message":"A file operation failed: )"), std::string::npos) << reply.json;
}

TEST_F(LinkTest, TheTokenNeverAppearsInAnAnswer) {
  // The token is given a distinctive value so any copy of it is easy to find.
  service.enqueue("POST", "/api/link.php",
                  Answer::json(200, R"({"success":true,"status":"approved","app_token":"s3cr3t-token","account_id":1,"username":"u"})"));
  Reply reply = run("link_poll", R"({"deviceToken":"d"})");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.json.find("s3cr3t-token"), std::string::npos);
  // The token goes to the keychain only, never into the profile file.
  EXPECT_EQ(profile_bytes()->find("s3cr3t-token"), std::string::npos);
}

}  // namespace
}  // namespace pellaro::testing
