// The test web service answers honestly unless told otherwise; later download tests build on
// exactly these answers.
#include "support/test_service.h"

#include <gtest/gtest.h>

#include "api/service_client.h"

namespace pellaro::testing {
namespace {

// Every environment lookup answers empty, so the client never depends on the variables of the
// machine running the tests.
api::ClientOptions without_proxies() {
  return api::ClientOptions{.environment = [](std::string_view) { return std::optional<std::string>(); }};
}

// Repeats A to Z, so each byte is predictable: byte 95 is 'A' + 95 % 26 = 'R'. Expected bodies are
// then slices of this string.
std::string hundred_bytes() {
  std::string content;
  for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>('A' + i % 26));
  return content;
}

struct RangeCase {
  const char* name;
  std::optional<std::string> range;
  RangeFaults faults;
  long status;
  // nullopt means the answer must carry no Content-Range header at all.
  std::optional<std::string> content_range;
  std::size_t first, length;  // the slice of the content expected as the body
};

class TestServiceRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(TestServiceRanges, AnswersAsScripted) {
  const RangeCase& c = GetParam();
  TestService service;
  service.serve("/files/game.zip", hundred_bytes(), c.faults);
  api::ServiceClient client(service.config(), without_proxies());
  api::Request request = client.get(service.url("/files/game.zip"));
  // Only cases with a range send the header; no_range sends a plain GET.
  if (c.range) request.header("Range", *c.range);

  auto response = request.send();
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, c.status);
  EXPECT_EQ(response->headers.get("Content-Range"), c.content_range);
  // For example, suffix (95, 5) expects the last five bytes. The 416 case (0, 0) expects an empty
  // body.
  EXPECT_EQ(response->body, hundred_bytes().substr(c.first, c.length));
  // Content-Length must equal the body's length in every case, so the 416 answer says "0".
  EXPECT_EQ(response->headers.get("Content-Length"), std::to_string(c.length));
}

// Ranges reaching past the content are clamped: "-500" covers 0-99 and "95-200" becomes 95-99. A
// start at 100 gives 416, and several ranges get the full 200 answer. In the faults, true makes
// the service ignore the Range header. A replacement string overrides Content-Range, and an empty
// one removes the header.
INSTANTIATE_TEST_SUITE_P(
    Table, TestServiceRanges,
    ::testing::Values(
        RangeCase{"no_range", std::nullopt, {}, 200, std::nullopt, 0, 100},
        RangeCase{"closed", "bytes=0-9", {}, 206, "bytes 0-9/100", 0, 10},
        RangeCase{"open_end", "bytes=90-", {}, 206, "bytes 90-99/100", 90, 10},
        RangeCase{"suffix", "bytes=-5", {}, 206, "bytes 95-99/100", 95, 5},
        RangeCase{"suffix_longer_than_content", "bytes=-500", {}, 206, "bytes 0-99/100", 0, 100},
        RangeCase{"end_past_content", "bytes=95-200", {}, 206, "bytes 95-99/100", 95, 5},
        RangeCase{"start_past_content", "bytes=100-", {}, 416, "bytes */100", 0, 0},
        RangeCase{"several_ranges", "bytes=0-1,5-6", {}, 200, std::nullopt, 0, 100},
        RangeCase{"range_ignored", "bytes=10-19", RangeFaults{true, std::nullopt}, 200, std::nullopt, 0, 100},
        RangeCase{"wrong_content_range", "bytes=10-19", RangeFaults{false, "bytes 10-19/*"}, 206, "bytes 10-19/*",
                  10, 10},
        RangeCase{"missing_content_range", "bytes=10-19", RangeFaults{false, ""}, 206, std::nullopt, 10, 10}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

class TestServiceAnswers : public ::testing::Test {
 protected:
  TestService service;
  api::ServiceClient client{service.config(), without_proxies()};
};

// Three answers are queued for one path and consumed in order by the three GETs below.
TEST_F(TestServiceAnswers, DateIsAddedUnlessScriptedOtherwise) {
  service.enqueue("GET", "/d", Answer::text(200, "now"));
  service.enqueue("GET", "/d", Answer::text(200, "fixed").header("Date", "Sun, 06 Nov 1994 08:49:37 GMT"));
  service.enqueue("GET", "/d", Answer::text(200, "none").without_date());

  auto now = client.get(service.url("/d")).send();
  auto fixed = client.get(service.url("/d")).send();
  auto none = client.get(service.url("/d")).send();
  ASSERT_TRUE(now.ok() && fixed.ok() && none.ok());
  auto date = now->headers.get("Date");
  ASSERT_TRUE(date.has_value());
  EXPECT_TRUE(date->ends_with(" GMT")) << *date;
  // A generated date changes with the clock, so only its 29-character shape and " GMT" ending are
  // checked.
  EXPECT_EQ(date->size(), std::string("Sun, 06 Nov 1994 08:49:37 GMT").size()) << *date;
  EXPECT_EQ(fixed->headers.get("Date"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_FALSE(none->headers.get("Date").has_value());
}

TEST_F(TestServiceAnswers, QueuedAnswersComeFirstThenTheHandler) {
  service.on_post("/api/link.php", [](const Recorded& request) { return Answer::json(200, request.body); });
  // The queued 429 is queued after the handler is set, yet it still answers the first POST before
  // the handler does.
  service.enqueue("POST", "/api/link.php", Answer::json(429, R"({"message":"slow down"})"));

  auto first = client.api_post("api/link.php").with_json_body({{"n", "1"}}).send();
  auto second = client.api_post("api/link.php").with_json_body({{"n", "2"}}).send();
  auto unscripted = client.api_post("api/other.php").send();
  ASSERT_TRUE(first.ok() && second.ok() && unscripted.ok());
  EXPECT_EQ(first->status, 429);
  EXPECT_EQ(first->body, R"({"message":"slow down"})");
  EXPECT_EQ(second->status, 200);
  // The handler echoes the request body, so this shows the second call reached it.
  EXPECT_EQ(second->body, R"({"n":"2"})");
  EXPECT_EQ(unscripted->status, 404);
  // All three requests are recorded, including the one that got a 404.
  EXPECT_EQ(service.requests().size(), 3u);
}

TEST_F(TestServiceAnswers, ChunkedAndDrippedBodiesArriveWhole) {
  std::string body(1000, 'd');
  service.enqueue("GET", "/body", Answer::bytes(200, body).chunked());
  service.enqueue("GET", "/body", Answer::bytes(200, body).drip(4000));

  auto chunked = client.get(service.url("/body")).send();
  ASSERT_TRUE(chunked.ok());
  EXPECT_EQ(chunked->body, body);
  EXPECT_EQ(chunked->headers.get("Transfer-Encoding"), "chunked");
  // A chunked answer carries no Content-Length.
  EXPECT_FALSE(chunked->headers.get("Content-Length").has_value());

  std::string dripped;
  int blocks = 0;
  // The streamed GET consumes the second queued answer, the dripped one. Returning proceed from
  // each block keeps the transfer going.
  auto ended = client.get(service.url("/body"))
                   .stream({.on_headers = nullptr,
                            .on_block =
                                [&](std::string_view block) {
                                  ++blocks;
                                  dripped.append(block);
                                  return api::Flow::proceed;
                                },
                            .on_tick = nullptr});
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(dripped, body);
  // 1000 bytes in 200-byte pieces gives 5 pieces. The client may split them further, hence "at
  // least".
  EXPECT_GE(blocks, 5);  // 200-byte pieces with pauses between them
}

}  // namespace
}  // namespace pellaro::testing
