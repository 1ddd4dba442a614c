/*
 * Tests the version_check call through a headless shell, with one JSON answer queued for the
 * version endpoint per check. Each case first puts an earlier update in PendingUpdate, then
 * compares the returned Answer and what PendingUpdate holds afterwards. An answer naming this
 * build's version reports allowed and clears the pending update; any other readable version
 * reports update_required and stores the macos download when one is complete, clearing it
 * otherwise. Every unreadable answer, failed status or unreachable service gives the same network
 * record and leaves the pending update as it was.
 */
#include "version/pending_update.h"
#include "version/version_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "api/service_client.h"
#include "app/app.h"
#include "platform/shell/headless.h"
#include "support/test_service.h"

namespace pellaro {
// Lets gtest print an Answer as its status and JSON when an expectation fails.
inline void PrintTo(const Answer& answer, std::ostream* out) {
  *out << (answer.ok ? "ok " : "error ") << answer.json;
}
}  // namespace pellaro

namespace pellaro::testing {
namespace {

constexpr const char* version_path = "/api/apps/pellaro-desktop/version.php";
// Stored before each case so a test can tell whether a check replaced, cleared or kept the pending
// update.
const AvailableUpdate earlier{"0.9", "https://x/old.dmg", "00", 1};

// version_check through the shell against the test service; this build's version is "1.0.9".
class VersionCheckTest : public ::testing::Test {
 protected:
  // Queues the answer before calling, since the shell call consumes it; no answer at all becomes
  // an error matching no expected record.
  pellaro::Answer check(int status, std::string body) {
    service.enqueue("GET", version_path, Answer::json(status, std::move(body)));
    return shell.call("version_check").value_or(pellaro::Answer{false, "<no answer>"});
  }

  // The single error record every failed check returns.
  static pellaro::Answer offline() {
    return {false, R"({"code":"network","message":"An Internet connection is required. Check your connection and try again."})"};
  }

  TestService service;
  App app{PlatformLayers{}, service.config()};
  AppContext& context = app.context();
  PendingUpdate& pending = app.pending_update();
  platform::HeadlessShell shell{app.call_handler()};
};

TEST_F(VersionCheckTest, SendsAPlainGetWithItsHeaders) {
  // A matching version needs only one request to the endpoint.
  ASSERT_TRUE(check(200, R"({"latest_version":"1.0.9"})").ok);
  auto requests = service.requests_to(version_path);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, version_path);
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
  EXPECT_FALSE(requests[0].header("Authorization"));
}

// Readable answers: the status answered and what PendingUpdate holds afterwards (it held an
// earlier update before each check).
TEST_F(VersionCheckTest, ReadableAnswers) {
  struct Case {
    const char* body;
    const char* answer;
    std::optional<AvailableUpdate> pending_after;
  };
  // Whitespace around the version, including Unicode spaces written as JSON escapes, is trimmed
  // before comparing; a non-string version is compared as its JSON text, and any text other than
  // 1.0.9 counts as an update, even 01.0.9 or the older 1.0.8. Only the exact macos key supplies a
  // download, a repeated macos key keeps the last, and a size of 2^64 - 1 is kept whole.
  const Case cases[] = {
      {R"({"latest_version":"1.0.9"})", R"({"status":"allowed"})", std::nullopt},
      {"{\"latest_version\":\" \\u00a01.0.9\\n\\u3000\"}", R"({"status":"allowed"})", std::nullopt},
      {R"({"latest_version":"1.1.0","downloads":{"macos":{"url":"/d/p.dmg","size":18446744073709551615,"sha256":"AB","extra":1},"win":{"url":"w","size":1,"sha256":"c"}}})",
       R"({"status":"update_required","latest_version":"1.1.0","can_update":true})",
       AvailableUpdate{"1.1.0", "/d/p.dmg", "AB", 18446744073709551615u}},
      {R"({"latest_version":"1.1.0","downloads":{"windows":{"url":"w","size":1,"sha256":"c"}}})",
       R"({"status":"update_required","latest_version":"1.1.0","can_update":false})", std::nullopt},
      {R"({"latest_version":"1.1.0","downloads":{"MacOS":{"url":"w","size":1,"sha256":"c"}}})",
       R"({"status":"update_required","latest_version":"1.1.0","can_update":false})", std::nullopt},
      {R"({"latest_version":"1.1.0","downloads":{"macos":{"url":"a","size":1,"sha256":"x"},"macos":{"url":"b","size":2,"sha256":"y"}}})",
       R"({"status":"update_required","latest_version":"1.1.0","can_update":true})", AvailableUpdate{"1.1.0", "b", "y", 2}},
      {R"({"latest_version":1.1,"downloads":{}})", R"({"status":"update_required","latest_version":"1.1","can_update":false})", std::nullopt},
      {R"({"latest_version":2})", R"({"status":"update_required","latest_version":"2","can_update":false})", std::nullopt},
      {R"({"latest_version":null})", R"({"status":"update_required","latest_version":"null","can_update":false})", std::nullopt},
      {R"({"latest_version":["1.0.9",{"a":true}]})",
       R"({"status":"update_required","latest_version":"[\"1.0.9\",{\"a\":true}]","can_update":false})", std::nullopt},
      {R"({"latest_version":"01.0.9"})", R"({"status":"update_required","latest_version":"01.0.9","can_update":false})", std::nullopt},
      {R"({"latest_version":"1.0.8","other":{"x":[1,2]},"other":null})",
       R"({"status":"update_required","latest_version":"1.0.8","can_update":false})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Reset on each pass so a case that stores nothing must actively clear it.
    pending.replace(earlier);
    EXPECT_EQ(check(200, c.body), (pellaro::Answer{true, c.answer}));
    EXPECT_EQ(pending.copy(), c.pending_after);
  }
}

// Every failure answers the same `network` record and leaves PendingUpdate alone.
TEST_F(VersionCheckTest, FailuresLeaveThePendingUpdate) {
  struct Case {
    int status;
    std::string body;
  };
  // Deep enough that writing the value back would overflow the stack; refused while reading.
  const std::string deep = R"({"latest_version":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Failures include an empty object, a repeated key in the top level or in the macos record, a
  // macos record without sha256 or with a negative or fractional size, text after the object, a
  // body that isn't an object, and 304 or 500 statuses even when the body is readable.
  const Case cases[] = {
      {200, "{}"},
      {200, deep},
      {200, R"({"latest_version":"1.1","downloads":null})"},
      {200, R"({"latest_version":"1.1","downloads":{"macos":{"url":"u","size":1}}})"},
      {200, R"({"latest_version":"1.1","downloads":{"macos":{"url":"u","size":-1,"sha256":"s"}}})"},
      {200, R"({"latest_version":"1.1","downloads":{"macos":{"url":"u","size":1.5,"sha256":"s"}}})"},
      {200, R"({"latest_version":"1.1","downloads":{"macos":{"url":"u","url":"v","size":1,"sha256":"s"}}})"},
      {200, R"({"latest_version":"1.1","latest_version":"1.2"})"},
      {200, R"({"latest_version":"1.1"} x)"},
      {200, R"("1.1")"},
      {200, "null"},
      {200, "<html>"},
      {304, R"({"latest_version":"1.1"})"},
      {500, R"({"latest_version":"1.0.9"})"},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters so the deep body doesn't flood the output.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 80));
    pending.replace(earlier);
    EXPECT_EQ(check(c.status, c.body), offline());
    EXPECT_EQ(pending.copy(), earlier);
  }
}

TEST_F(VersionCheckTest, UnreachableServiceIsItsOwnNetworkMessage) {
  pending.replace(earlier);
  // Port 1 on the local host, where the connection is expected to fail.
  api::ServiceClient closed(ServiceConfig{"https://127.0.0.1:1", ""});
  context.http = &closed;
  // A failed connection gives the same network record as a bad answer.
  EXPECT_EQ(shell.call("version_check").value_or(pellaro::Answer{}), offline());
  EXPECT_EQ(pending.copy(), earlier);
}

}  // namespace
}  // namespace pellaro::testing
