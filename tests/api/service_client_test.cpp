/*
 * Tests ServiceClient against a local TestService. That service speaks TLS with a certificate from
 * a test CA and records every request it receives. Each test registers canned answers on the
 * service, sends through the client, and then checks two things: the client's result, and the
 * requests the service recorded. The client port of a recorded request identifies the TCP
 * connection it came on. Equal ports mean the client reused a pooled connection, and different
 * ports mean it opened a fresh one. Failures come back in two forms: as TransportFailure values
 * directly, or mapped to an ErrorCode and a message through transport_error.
 */
#include "api/service_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "support/test_service.h"

namespace pellaro::api {
namespace {

using namespace std::chrono_literals;
using pellaro::testing::Answer;
using pellaro::testing::Recorded;
using pellaro::testing::TestCa;
using pellaro::testing::TestService;
using Clock = std::chrono::steady_clock;

// Tests never pick up a proxy from the machine they run on.
ClientOptions without_proxies() {
  // The environment hook answers every variable lookup with an empty optional. The proxy test
  // further down replaces it with a hook backed by a map, to choose exactly which variables exist.
  return ClientOptions{.environment = [](std::string_view) { return std::optional<std::string>(); }};
}

// The service is declared before the client, so it is built first and destroyed last. The client,
// and any connection it still pools, goes away while the service is still listening.
class ServiceClientTest : public ::testing::Test {
 protected:
  TestService service;
  ServiceClient client{service.config(), without_proxies()};

  // Records a non-fatal failure when the path got zero requests or several. With none, it returns
  // an empty Recorded so later header checks fail instead of touching front() of an empty vector.
  // With several, it returns the first.
  Recorded only_request_to(std::string_view path) {
    auto requests = service.requests_to(path);
    EXPECT_EQ(requests.size(), 1u) << path;
    return requests.empty() ? Recorded{} : requests.front();
  }
};

// --- building requests --------------------------------------------------------------------

TEST_F(ServiceClientTest, ApiPostDropsEveryLeadingSlash) {
  // One handler serves every POST to the path, so all four sends below reach it.
  service.on_post("/api/link.php", [](const Recorded&) { return Answer::json(200, "{}"); });
  // The spellings carry zero to three leading slashes. Each must join the origin with exactly one
  // slash; for example, "///api/link.php" becomes origin + "/api/link.php".
  for (const char* path : {"api/link.php", "/api/link.php", "//api/link.php", "///api/link.php"}) {
    Request request = client.api_post(path);
    // url() is readable before send, so the joining happens when the request is built, not when it
    // goes out.
    EXPECT_EQ(request.url(), service.origin() + "/api/link.php") << path;
    auto response = request.send();
    ASSERT_TRUE(response.ok()) << path;
    EXPECT_EQ(response->status, 200);
  }
  // The targets the server saw confirm the path on the wire as well as the one url() reports.
  auto requests = service.requests_to("/api/link.php");
  ASSERT_EQ(requests.size(), 4u);
  for (const Recorded& request : requests) EXPECT_EQ(request.target, "/api/link.php");
}

TEST_F(ServiceClientTest, JsonBodyIsCompactWithSortedKeys) {
  service.on_post("/api/app/games.php", [](const Recorded&) { return Answer::json(200, "{}"); });
  nlohmann::json body;
  body["platform"] = "macos";
  body["action"] = "list";
  // The keys were inserted as platform then action. The expected body lists action first, with no
  // spaces, so the serialised JSON must be compact and key-sorted regardless of insertion order.
  ASSERT_TRUE(client.api_post("api/app/games.php").with_json_body(body).bearer("t0k").send().ok());

  Recorded request = only_request_to("/api/app/games.php");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, R"({"action":"list","platform":"macos"})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // bearer() turns the bare token into the full "Bearer <token>" header value.
  EXPECT_EQ(request.header("Authorization"), "Bearer t0k");
}

TEST_F(ServiceClientTest, ContentTypeOfTheCallerIsKept) {
  service.on_post("/typed", [](const Recorded&) { return Answer::json(200, "{}"); });
  service.on_post("/bare", [](const Recorded&) { return Answer::json(200, "{}"); });
  // The caller sets Content-Type before with_json_body. The body must neither replace it nor add a
  // second field; the count further down checks the second.
  ASSERT_TRUE(client.api_post("typed")
                  .header("Content-Type", "application/json; charset=utf-8")
                  .with_json_body({{"a", "b"}})
                  .send()
                  .ok());
  // An api_post with no body at all, used to check that no Content-Type is added on its own.
  ASSERT_TRUE(client.api_post("bare").send().ok());

  Recorded typed = only_request_to("/typed");
  EXPECT_EQ(typed.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(std::count_if(typed.headers.begin(), typed.headers.end(),
                          [](const auto& field) { return field.first == "Content-Type"; }),
            1);
  // Without a body of a known type, no form type is made up.
  EXPECT_FALSE(only_request_to("/bare").header("Content-Type").has_value());
}

TEST_F(ServiceClientTest, SendsUserAgentAndAccept) {
  service.on_get("/any", [](const Recorded&) { return Answer::text(200, "ok"); });
  service.on_get("/zip", [](const Recorded&) { return Answer::text(200, "ok"); });
  service.on_post("/json", [](const Recorded&) { return Answer::json(200, "{}"); });
  ASSERT_TRUE(client.get(service.url("/any")).send().ok());
  // A caller-supplied Accept must replace the default, not sit beside it. The count in the loop
  // catches a duplicate.
  ASSERT_TRUE(client.get(service.url("/zip")).header("Accept", "application/zip").send().ok());
  // api_post defaults Accept to application/json, unlike get.
  ASSERT_TRUE(client.api_post("json").send().ok());

  // Pairs each path with the Accept value its request must carry.
  struct Expectation { const char* path; const char* accept; };
  for (auto [path, accept] : {Expectation{"/any", "*/*"}, Expectation{"/zip", "application/zip"},
                              Expectation{"/json", "application/json"}}) {
    Recorded request = only_request_to(path);
    EXPECT_EQ(request.header("User-Agent"), "PellaroLauncher/1.0.9") << path;
    EXPECT_EQ(request.header("Accept"), accept) << path;
    EXPECT_EQ(std::count_if(request.headers.begin(), request.headers.end(),
                            [](const auto& field) { return field.first == "Accept"; }),
              1)
        << path;
  }
}

// --- answers ------------------------------------------------------------------------------

TEST_F(ServiceClientTest, BufferedAnswerCarriesStatusHeadersAndBody) {
  // A non-200 status with extra headers. A status outside the success range still comes back as an
  // ok response, not as a failure.
  service.on_get("/teapot", [](const Recorded&) {
    return Answer::text(418, "short and stout")
        .header("Date", "Tue, 15 Nov 1994 08:12:31 GMT")
        .header("X-Extra", "one");
  });
  auto response = client.get(service.url("/teapot")).send();
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 418);
  EXPECT_EQ(response->body, "short and stout");
  // Header lookups ignore case: "date" and "x-EXTRA" find fields the server sent as "Date" and
  // "X-Extra".
  EXPECT_EQ(response->headers.get("date"), "Tue, 15 Nov 1994 08:12:31 GMT");
  EXPECT_EQ(response->headers.get("x-EXTRA"), "one");
  // An absent header yields an empty optional rather than an empty string.
  EXPECT_FALSE(response->headers.get("X-Missing").has_value());
}

TEST_F(ServiceClientTest, PlainTextWhereJsonIsExpectedIsBadResponse) {
  service.on_post("/api/link.php", [](const Recorded&) { return Answer::text(200, "hello, not json"); });
  service.on_post("/api/ok.php", [](const Recorded&) { return Answer::json(200, R"({"success":true})"); });

  // The transport itself succeeds on a 200 with plain text. Only decoding through json_body fails,
  // and transport_error maps that failure to bad_response.
  auto text = client.api_post("api/link.php").send();
  ASSERT_TRUE(text.ok());
  auto decoded = json_body(*text);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(transport_error(decoded.error()).code, ErrorCode::bad_response);

  auto json = client.api_post("api/ok.php").send();
  ASSERT_TRUE(json.ok());
  auto value = json_body(*json);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ((*value)["success"], true);
}

TEST_F(ServiceClientTest, ConnectionCutMidBodyIsNetwork) {
  // The answer announces 5000 body bytes, but the server stops after 1200. A buffered send reports
  // this as a network error, while the streaming tests further down see the same kind of cut as
  // TransportFailure::body.
  service.on_get("/cut", [](const Recorded&) { return Answer::bytes(200, std::string(5000, 'x')).cut_after(1200); });
  auto response = client.get(service.url("/cut")).send();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(transport_error(response.error()).code, ErrorCode::network);
}

TEST_F(ServiceClientTest, ConnectionsArePooled) {
  service.on_get("/a", [](const Recorded&) { return Answer::text(200, "a"); });
  ASSERT_TRUE(client.get(service.url("/a")).send().ok());
  ASSERT_TRUE(client.get(service.url("/a")).send().ok());
  auto requests = service.requests_to("/a");
  ASSERT_EQ(requests.size(), 2u);
  // Both requests came from the same client port, so the first connection went back to the pool
  // and served the second.
  EXPECT_EQ(requests[0].client_port, requests[1].client_port);
}

// Bytes beyond an answer's declared length would be read as the start of the next answer on
// the same connection: such a connection is closed, and the next request gets a fresh one.
struct StrayBytes {
  // Shown in test output through PrintTo and used as the suffix of each instantiated test's name.
  const char* label;
  // The first answer to "/a"; `elsewhere` is a second origin that answers "/b" with "first".
  std::function<Answer(const TestService& elsewhere)> first;
};

// Lets gtest print a row by its label, since the std::function member has no printable form.
void PrintTo(const StrayBytes& row, std::ostream* out) { *out << row.label; }

// Each instance runs the same three-request sequence; only the way the first answer misbehaves
// varies.
class StrayBytesTest : public ::testing::TestWithParam<StrayBytes> {
 protected:
  TestService elsewhere;  // outlives the client, which may keep a connection there
  TestService service;
  ServiceClient client{service.config(), without_proxies()};
};

TEST_P(StrayBytesTest, AConnectionWithBytesBeyondTheBodyIsNotReused) {
  elsewhere.on_get("/b", [](const Recorded&) { return Answer::text(200, "first"); });
  // The queued answer serves only the first GET to "/a". Later requests fall through to the on_get
  // handler, which answers "next".
  service.enqueue("GET", "/a", GetParam().first(elsewhere));
  service.on_get("/a", [](const Recorded&) { return Answer::text(200, "next"); });
  // Round one gets the misbehaving answer. Rounds two and three get clean answers, which shows a
  // dropped connection is replaced and the replacement is then pooled normally.
  for (const char* expected : {"first", "next", "next"}) {
    auto response = client.get(service.url("/a")).send();
    ASSERT_TRUE(response.ok()) << expected << ": " << transport_error(response.error()).message;
    EXPECT_EQ(response->body, expected);
    // Whatever the service sends goes out before the next request.
    ASSERT_TRUE(service.wait_for_answers(service.requests().size(), 20s));
  }
  auto requests = service.requests_to("/a");
  ASSERT_EQ(requests.size(), 3u);
  // The stray bytes forced the second request onto a new connection. The next assertion shows the
  // clean connection afterwards is kept.
  EXPECT_NE(requests[0].client_port, requests[1].client_port);
  EXPECT_EQ(requests[1].client_port, requests[2].client_port);  // a clean connection is still kept
}

// Three placements of 4096 stray bytes: after the body in a write of their own, in the same write
// that ends the body, and after a redirect's empty body. In the redirect case, "first" is actually
// served by elsewhere's "/b", while the stray bytes sit on the connection to service.
INSTANTIATE_TEST_SUITE_P(
    Where, StrayBytesTest,
    ::testing::Values(
        StrayBytes{"InAWriteOfTheirOwn",
                   [](const TestService&) { return Answer::text(200, "first").excess(4096); }},
        // They come in the TLS record that ends the body, so they wait inside the TLS layer.
        StrayBytes{"InTheWriteThatEndsTheBody",
                   [](const TestService&) { return Answer::text(200, "first").excess_in_last_write(4096); }},
        // They wait on the origin's connection, not on the one the transfer ended on.
        StrayBytes{"AfterARedirectsEmptyBody",
                   [](const TestService& elsewhere) { return Answer::redirect(elsewhere.url("/b")).excess(4096); }}),
    [](const ::testing::TestParamInfo<StrayBytes>& info) { return std::string(info.param.label); });

// Looking at every connection of a transfer keeps them all: after a clean redirect to another
// origin, both connections serve the next transfer.
TEST(ServiceClientRedirects, BothConnectionsOfACleanRedirectAreReused) {
  // Both services are declared before the client, so they outlive it and any connections it keeps
  // to either origin.
  TestService elsewhere;
  TestService service;
  elsewhere.on_get("/b", [](const Recorded&) { return Answer::text(200, "moved"); });
  service.on_get("/a", [&](const Recorded&) { return Answer::redirect(elsewhere.url("/b")); });
  ServiceClient client(service.config(), without_proxies());
  // Each round requests service's "/a", is redirected, and reads the body from elsewhere's "/b".
  for (int round = 0; round < 2; ++round) {
    auto response = client.get(service.url("/a")).send();
    ASSERT_TRUE(response.ok()) << transport_error(response.error()).message;
    EXPECT_EQ(response->body, "moved");
  }
  // Each origin must show two requests on a single client port: neither connection from round one
  // was dropped.
  for (const TestService* origin : {&service, &elsewhere}) {
    auto requests = origin->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].client_port, requests[1].client_port) << origin->origin();
  }
}

TEST(ServiceClientThreads, ManyThreadsShareOneClient) {
  TestService service;
  // The handler echoes the n query parameter, so each response can be matched to the request that
  // asked for it.
  service.on_get("/echo", [](const Recorded& request) { return Answer::text(200, request.param("n").value_or("")); });
  ServiceClient client(service.config(), without_proxies());
  // 8 threads × 5 requests gives 40 requests; correct must reach exactly 40.
  constexpr int threads = 8, per_thread = 5;
  std::atomic<int> correct{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        // n is unique per request: thread 3's request 4 sends "304", and no two (t, i) pairs
        // collide because i stays below 100.
        std::string n = std::to_string(t * 100 + i);
        auto response = client.get(service.url("/echo?n=" + n)).send();
        // Workers increment concurrently, which is why correct is atomic. Any failure, wrong
        // status or mismatched body simply leaves the count short.
        if (response.ok() && response->status == 200 && response->body == n) ++correct;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(correct.load(), threads * per_thread);
  // Connections went back to the shared pool and were taken up again: never more connections
  // than requests under way at once.
  std::set<int> connections;
  // Distinct client ports count the connections the client opened, which must not exceed the
  // number of threads.
  for (const Recorded& request : service.requests()) connections.insert(request.client_port);
  EXPECT_LE(connections.size(), static_cast<std::size_t>(threads));
}

// --- failures of the exchange ---------------------------------------------------------------

TEST(ServiceClientFailures, RefusedConnectionIsNetwork) {
  // A service is started and destroyed only to obtain an origin whose listener has closed.
  std::string origin;
  {
    TestService gone;
    origin = gone.origin();
  }
  // The shared test CA is trusted, so only the refused connection can make this fail, not the
  // certificate.
  ServiceClient client(ServiceConfig{origin, TestCa::shared().pem()}, without_proxies());
  auto response = client.api_post("api/link.php").send();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(transport_error(response.error()).code, ErrorCode::network);
  // The network code carries a fixed user-facing message; this compares it word for word.
  EXPECT_EQ(transport_error(response.error()).message,
            "Can't reach Pellaro. Check your internet connection and try again.");
}

TEST(ServiceClientFailures, UnparsableOriginFailsOnlyWhenSent) {
  // The origin contains a space, so it cannot be parsed as a URL. Building the request still
  // works.
  ServiceClient client(ServiceConfig{"https://exa mple.com", ""}, without_proxies());
  Request request = client.api_post("api/link.php");
  // url() just joins the origin and path without validating; the bad origin surfaces only at send.
  EXPECT_EQ(request.url(), "https://exa mple.com/api/link.php");
  auto response = request.send();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), TransportFailure::network);
}

TEST(ServiceClientFailures, CertificateOfAnUnknownAuthorityIsNetwork) {
  TestService service;
  service.on_post("/api/link.php", [](const Recorded&) { return Answer::json(200, "{}"); });
  TestCa stranger;
  // Two trust configurations: no roots at all, and roots from a CA that did not sign the service's
  // certificate. Both must fail.
  for (const std::string& roots : {std::string(), stranger.pem()}) {
    ServiceClient client(ServiceConfig{service.origin(), roots}, without_proxies());
    auto response = client.api_post("api/link.php").send();
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), TransportFailure::network);
  }
  // The TLS handshake fails before any HTTP request is written, so the server records nothing.
  EXPECT_TRUE(service.requests().empty());
}

// OpenSSL's default locations honour SSL_CERT_FILE and SSL_CERT_DIR; the client must not read
// them (nor any other system store), so the test CA placed there is still not trusted.
TEST(ServiceClientFailures, SystemTrustStoreIsNotConsulted) {
  TestService service;
  service.on_post("/api/link.php", [](const Recorded&) { return Answer::json(200, "{}"); });
  // The folder name carries the service's port, so test processes running at the same time, each
  // with its own port, write to different folders.
  auto folder = std::filesystem::temp_directory_path() / ("pellaro-ca-" + std::to_string(service.port()));
  std::filesystem::create_directories(folder);
  auto bundle = folder / "ca.pem";
  // The bundle holds the very CA that signed the service's certificate. The handshake would
  // succeed if the client read it.
  std::ofstream(bundle) << TestCa::shared().pem();
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  setenv("SSL_CERT_DIR", folder.c_str(), 1);

  // Empty roots: the only way to trust the service here would be to fall back to the locations set
  // in the environment above.
  ServiceClient client(ServiceConfig{service.origin(), ""}, without_proxies());
  auto response = client.api_post("api/link.php").send();

  // The variables are unset and the folder removed before any ASSERT. A failing assertion returns
  // early and would otherwise leave them in place for later tests.
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  std::filesystem::remove_all(folder);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), TransportFailure::network);
}

TEST_F(ServiceClientTest, OnlyHttpAndHttpsAreSpoken) {
  // The two redirects check that the scheme rule also holds for redirect targets, not only for
  // URLs passed in directly.
  service.on_get("/to-file", [](const Recorded&) { return Answer::redirect("file:///etc/hostname"); });
  service.on_get("/to-ftp", [](const Recorded&) { return Answer::redirect("ftp://127.0.0.1:1/x"); });
  // Covers file, ftp and dict schemes, text with no scheme, an empty string, and redirects to file
  // and ftp. Each must fail as network.
  for (std::string url : {std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1:1/x"),
                          std::string("dict://127.0.0.1:1/x"), std::string("no scheme at all"), std::string(),
                          service.url("/to-file"), service.url("/to-ftp")}) {
    auto response = client.get(url).send();
    ASSERT_FALSE(response.ok()) << url;
    EXPECT_EQ(response.error(), TransportFailure::network) << url;
  }
}

TEST_F(ServiceClientTest, HeaderValuesCannotSmuggleLines) {
  service.on_get("/x", [](const Recorded&) { return Answer::text(200, "x"); });
  // The bearer value contains CR LF followed by what would be a second header line.
  auto response = client.get(service.url("/x")).bearer("abc\r\nX-Injected: 1").send();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), TransportFailure::network);
  // The request is refused before it is sent, so the server sees nothing at all.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ServiceClientTest, RequestTimeLimitEndsTheExchange) {
  // stall() makes the server hold the answer without ever sending it.
  service.on_post("/api/slow.php", [](const Recorded&) { return Answer::json(200, "{}").stall(); });
  // The server holds its answer until the test ends: the call returns only because its time
  // limit ended the exchange.
  auto response = client.api_post("api/slow.php").timeout(300ms).send();
  // timeout(300ms) replaces the api_post default limit. The next test shows that default is twenty
  // seconds.
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), TransportFailure::network);
}

// The one slow test: the real limit of the JSON endpoints.
TEST_F(ServiceClientTest, ApiPostGivesUpAfterTwentySeconds) {
  service.on_post("/api/link.php", [](const Recorded&) { return Answer::json(200, "{}").stall(); });
  // steady_clock measures elapsed time unaffected by changes to the system clock.
  auto started = Clock::now();
  auto response = client.api_post("api/link.php").send();
  // The lower bound of 19500 ms, checked below, leaves half a second of slack for timer
  // granularity under a twenty-second limit.
  auto elapsed = Clock::now() - started;
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(transport_error(response.error()).code, ErrorCode::network);
  EXPECT_GE(elapsed, 19500ms);  // the server never answers: the limit alone ended the wait
}

// --- redirects ------------------------------------------------------------------------------

TEST_F(ServiceClientTest, FollowsTenRedirectsButNotEleven) {
  service.on_get("/final", [](const Recorded&) { return Answer::text(200, "arrived"); });
  // redirect_chain makes "/ten" redirect ten times before landing on "/final". Every hop of the
  // chain is recorded under "/ten", hence the count of 10 below.
  service.redirect_chain("/ten", 10, service.url("/final"));
  service.redirect_chain("/eleven", 11, service.url("/final"));

  auto ten = client.get(service.url("/ten")).send();
  ASSERT_TRUE(ten.ok());
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");
  EXPECT_EQ(service.requests_to("/ten").size(), 10u);

  // Eleven redirects exceed the client's limit, which fails as network.
  auto eleven = client.get(service.url("/eleven")).send();
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error(), TransportFailure::network);
  // "/final" was reached once, by the ten-hop chain; the eleven-hop chain gave up before it.
  EXPECT_EQ(service.requests_to("/final").size(), 1u);
}

TEST_F(ServiceClientTest, AuthorizationStaysOnTheFirstOrigin) {
  TestService second;
  // Made after the second service and so gone before it: the service need not wait for the
  // client's pooled connection to time out.
  ServiceClient client(service.config(), without_proxies());
  // Both services answer "/landing" with different bodies, so each hop can be checked against the
  // service it was meant to land on.
  second.on_get("/landing", [](const Recorded&) { return Answer::text(200, "second"); });
  service.on_get("/landing", [](const Recorded&) { return Answer::text(200, "first"); });

  // keeps_token says whether Authorization must survive the redirect. lands_on names the service
  // whose records hold the landing request.
  struct Hop { const char* name; std::string target; bool keeps_token; TestService* lands_on; };
  // The token survives only when scheme, host name and port all stay the same, as in an absolute
  // same-origin URL or a relative path. A different port, or a different host name for the same
  // service, drops it.
  for (const Hop& hop : {Hop{"same origin", service.url("/landing"), true, &service},
                         Hop{"relative", "/landing", true, &service},
                         Hop{"other port", second.url("/landing"), false, &second},
                         Hop{"other host name", service.localhost_url("/landing"), false, &service}}) {
    // One queued redirect per round, so every "/go" request gets this round's target.
    service.enqueue("GET", "/go", Answer::redirect(hop.target));
    auto response = client.get(service.url("/go")).bearer("secret-token").send();
    ASSERT_TRUE(response.ok()) << hop.name;
    EXPECT_EQ(response->status, 200) << hop.name;

    // back() takes the most recent landing, because one service accumulates "/landing" requests
    // across several rounds.
    auto landed = hop.lands_on->requests_to("/landing");
    ASSERT_FALSE(landed.empty()) << hop.name;
    auto authorization = landed.back().header("Authorization");
    if (hop.keeps_token) {
      EXPECT_EQ(authorization, "Bearer secret-token") << hop.name;
    } else {
      EXPECT_FALSE(authorization.has_value()) << hop.name;
    }
  }
  // The first hop always carries the token, whatever the redirect target is.
  for (const Recorded& first_hop : service.requests_to("/go")) {
    EXPECT_EQ(first_hop.header("Authorization"), "Bearer secret-token");
  }
}

// --- proxies --------------------------------------------------------------------------------

TEST(ServiceClientProxies, ProxyFromTheEnvironmentIsUsedUnlessExcepted) {
  TestService service;
  service.on_get("/x", [](const Recorded&) { return Answer::text(200, "direct"); });
  std::string dead_proxy;
  {
    TestService gone;
    // The proxy points at a closed port, so any request routed through it fails. A direct request
    // succeeds.
    dead_proxy = "http://127.0.0.1:" + std::to_string(gone.port());
  }
  // reaches_service is true exactly when the client must bypass the dead proxy and go straight to
  // the service.
  struct ProxyRun { std::map<std::string, std::string> environment; bool reaches_service; };
  // HTTPS_PROXY alone routes the https request through the dead proxy. Lowercase https_proxy is
  // bypassed because NO_PROXY names the service's host. ALL_PROXY is bypassed because no_proxy is
  // "*". HTTP_PROXY does not apply to an https URL.
  for (const ProxyRun& run : {ProxyRun{{{"HTTPS_PROXY", dead_proxy}}, false},
                              ProxyRun{{{"https_proxy", dead_proxy}, {"NO_PROXY", "127.0.0.1"}}, true},
                              ProxyRun{{{"ALL_PROXY", dead_proxy}, {"no_proxy", "*"}}, true},
                              ProxyRun{{{"HTTP_PROXY", dead_proxy}}, true}}) {
    // The run's variables are copied into the hook by value, so the client's hook owns its own
    // map.
    auto environment = run.environment;
    ServiceClient client(service.config(), ClientOptions{.environment = [environment](std::string_view name) {
                                              auto found = environment.find(std::string(name));
                                              return found == environment.end()
                                                         ? std::optional<std::string>()
                                                         : std::optional<std::string>(found->second);
                                            }});
    auto response = client.get(service.url("/x")).send();
    // Failures are labelled with the run's alphabetically first variable name.
    EXPECT_EQ(response.ok(), run.reaches_service) << environment.begin()->first;
  }
}

// --- streaming ------------------------------------------------------------------------------

TEST_F(ServiceClientTest, StreamDeliversHeadThenBlocksOfTheFinalAnswer) {
  std::string content(300000, '\0');
  // Each byte depends on its offset (i * 7 truncated to char), so a range starting at the wrong
  // offset would not match.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  service.serve("/files/game.zip", content);
  // A one-shot 301 with a relative target. The Range header set below must still reach the file
  // after the redirect.
  service.enqueue("GET", "/moved", Answer::redirect("/files/game.zip", 301));

  long status = 0;
  std::optional<std::string> content_range;
  std::string received;
  int heads = 0;
  auto ended = client.get(service.url("/moved"))
                   .header("Range", "bytes=1000-")
                   .stream({.on_headers =
                                [&](long s, const HeaderList& headers) {
                                  // Counts head callbacks. The redirect's own head must not reach
                                  // on_headers; only the final answer's head does.
                                  ++heads;
                                  status = s;
                                  content_range = headers.get("Content-Range");
                                  EXPECT_TRUE(headers.get("Date").has_value());
                                  return Flow::proceed;
                                },
                            .on_block =
                                [&](std::string_view block) {
                                  // No block may arrive before the final answer's head has been
                                  // delivered.
                                  EXPECT_EQ(heads, 1);
                                  received.append(block);
                                  return Flow::proceed;
                                },
                            .on_tick = nullptr});
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, StreamEnd::completed);
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(status, 206);
  // bytes=1000- of a 300000-byte file covers offsets 1000 through 299999.
  EXPECT_EQ(content_range, "bytes 1000-299999/300000");
  EXPECT_TRUE(received == content.substr(1000));
}

TEST_F(ServiceClientTest, StreamStopsWhenABlockCallbackSaysSo) {
  // A two-million-byte body, so the transfer is still under way when the first block asks to stop.
  service.on_get("/big", [](const Recorded&) { return Answer::bytes(200, std::string(2000000, 'b')).drip(200000); });
  std::size_t received = 0;
  auto ended = client.get(service.url("/big")).stream({.on_headers = nullptr,
                                                       .on_block =
                                                           [&](std::string_view block) {
                                                             received += block.size();
                                                             // Stops after the very first block, so the total
                                                             // received must fall short of the whole body.
                                                             return Flow::stop;
                                                           },
                                                       .on_tick = nullptr});
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, StreamEnd::stopped);
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, 2000000u);
}

// A paused or cancelled download must notice within moments even when the server has gone
// quiet: the tick runs while nothing arrives, before the head and in the middle of the body.
TEST_F(ServiceClientTest, IdleTickStopsAStalledTransfer) {
  // Two stalls: one holds everything, including the head; the other holds the answer after 1000
  // body bytes.
  struct Stall { const char* name; Answer answer; std::size_t bytes_before_stall; };
  for (const Stall& stall : {Stall{"before the head", Answer::bytes(200, std::string(5000, 's')).stall(), 0},
                             Stall{"mid-body", Answer::bytes(200, std::string(5000, 's')).stall_after(1000), 1000}}) {
    service.enqueue("GET", "/stalled", stall.answer);
    std::atomic<bool> cancel{false};
    std::atomic<std::size_t> received{0};
    // Cancels once the server holds the answer and the bytes sent before the stall are in.
    std::thread canceller([&] {
      // Gives up without cancelling if the server never reports the stall within 10 s; the
      // assertions on cancel below then fail.
      if (!service.wait_for_stalls(1, 10s)) return;
      // Waits, for up to 10 s, until the bytes sent before the stall have all reached on_block.
      for (auto deadline = Clock::now() + 10s; received < stall.bytes_before_stall && Clock::now() < deadline;) {
        std::this_thread::sleep_for(1ms);
      }
      cancel = true;
    });
    auto ended = client.get(service.url("/stalled"))
                     .stream({.on_headers = nullptr,
                              .on_block =
                                  [&](std::string_view block) {
                                    received += block.size();
                                    return Flow::proceed;
                                  },
                              .on_tick = [&] { return cancel ? Flow::stop : Flow::proceed; }});
    // The server still holds the answer here: only the tick could have ended the stream.
    const bool still_held = service.wait_for_stalls(1, 0ms);
    canceller.join();
    // Lets the server's held answers finish so the next round, and teardown, are not blocked.
    service.release_stalls();

    ASSERT_TRUE(ended.ok()) << stall.name;
    EXPECT_EQ(*ended, StreamEnd::stopped) << stall.name;
    // Exactly the bytes sent before the stall: 0 for the stall before the head, 1000 for the
    // mid-body stall.
    EXPECT_EQ(received.load(), stall.bytes_before_stall) << stall.name;
    ASSERT_TRUE(cancel) << stall.name;
    EXPECT_TRUE(still_held) << stall.name;
  }
}

TEST_F(ServiceClientTest, StreamWithoutTimeLimitOutlastsAQuietServer) {
  // Sends 100 bytes, then holds the remaining 2900 until the releaser thread lets them go.
  service.on_get("/quiet", [](const Recorded&) { return Answer::bytes(200, std::string(3000, 'q')).stall_after(100); });
  std::thread releaser([&] {
    if (service.wait_for_stalls(1, 10s)) {
      std::this_thread::sleep_for(1500ms);
      service.release_stalls();
    }
  });
  std::size_t received = 0;
  int ticks = 0;
  // No timeout is set on this stream, so 1.5 s without any data must not end it.
  auto ended = client.get(service.url("/quiet"))
                   .stream({.on_headers = nullptr,
                            .on_block =
                                [&](std::string_view block) {
                                  received += block.size();
                                  return Flow::proceed;
                                },
                            .on_tick =
                                [&] {
                                  ++ticks;
                                  return Flow::proceed;
                                }});
  releaser.join();
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, StreamEnd::completed);
  // All 3000 bytes arrive: the 100 before the stall plus the 2900 after release.
  EXPECT_EQ(received, 3000u);
  EXPECT_GE(ticks, 3);  // the quiet 1.5 s alone holds about 15 ticks
}

// Paced streams: blocks booked through book_block reach on_block in order, whole, and never
// before their instant; the transfer reads ahead only while the last held block is due soon.
TEST_F(ServiceClientTest, BookedBlocksArriveInOrderAndNotBeforeTheirInstant) {
  std::string content(300000, '\0');
  // A byte pattern that depends on the offset (i * 7 % 251), so reordered or dropped blocks would
  // fail the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  service.serve("/paced", content);
  // Booked instants are kept in booking order; each delivered block must not arrive before the
  // front entry.
  std::deque<Clock::time_point> dues;
  std::optional<Clock::time_point> next;
  std::string received;
  bool early = false;
  auto ended = client.get(service.url("/paced"))
                   .stream({.on_headers = nullptr,
                            .on_block =
                                [&](std::string_view block) {
                                  // Flags a block that arrives with nothing booked, or arrives
                                  // before its booked instant.
                                  early = early || dues.empty() || Clock::now() < dues.front();
                                  if (!dues.empty()) dues.pop_front();
                                  received.append(block);
                                  return Flow::proceed;
                                },
                            .on_tick = nullptr,
                            .book_block = [&](std::size_t) -> std::optional<Clock::time_point> {
                              // Each booking is 1 ms after the previous one; the first is 1 ms
                              // after the first call. For example, bookings at t0 + 1 ms, then + 2
                              // ms, and so on.
                              next = next.value_or(Clock::now()) + 1ms;
                              dues.push_back(*next);
                              return next;
                            }});
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, StreamEnd::completed);
  EXPECT_FALSE(early);
  // Every booked block was delivered, and no block was delivered without a booking.
  EXPECT_TRUE(dues.empty());
  EXPECT_TRUE(received == content);
}

TEST_F(ServiceClientTest, ReadingStopsWhileTheHeldBlocksReachFarAhead) {
  service.serve("/far", std::string(200000, 'f'));
  int booked = 0, released = 0, most_waiting = 0;
  auto ended = client.get(service.url("/far"))
                   .stream({.on_headers = nullptr,
                            .on_block =
                                [&](std::string_view) {
                                  ++released;
                                  // Ends the stream on the third released block.
                                  return released == 3 ? Flow::stop : Flow::proceed;
                                },
                            .on_tick = nullptr,
                            .book_block = [&](std::size_t) -> std::optional<Clock::time_point> {
                              // booked - released is the number of blocks held at the moment of
                              // booking; its maximum must stay at 1.
                              most_waiting = std::max(most_waiting, ++booked - released);
                              // Each block is due twice the read-ahead window away, so reading
                              // pauses until the held block has been handed over.
                              return Clock::now() + 2 * pellaro::api::read_ahead;
                            }});
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, StreamEnd::stopped);
  EXPECT_EQ(released, 3);
  EXPECT_EQ(most_waiting, 1);  // each block was waited out before the next one was read
}

TEST_F(ServiceClientTest, HeldBlocksAreDroppedWhenTheTickStops) {
  service.serve("/held", std::string(100000, 'h'));
  int released = 0;
  // The block is booked an hour out: the stream returns only because the tick ended the wait.
  auto ended = client.get(service.url("/held"))
                   .stream({.on_headers = nullptr,
                            .on_block =
                                [&](std::string_view) {
                                  ++released;
                                  return Flow::proceed;
                                },
                            .on_tick = [] { return Flow::stop; },
                            .book_block = [](std::size_t) -> std::optional<Clock::time_point> {
                              return Clock::now() + 1h;
                            }});
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, StreamEnd::stopped);
  // Held blocks are discarded, not flushed, when the tick stops the stream.
  EXPECT_EQ(released, 0);
}

TEST_F(ServiceClientTest, HeldBlocksAreHandedOverBeforeACutIsReported) {
  // The server cuts after 20000 of the 50000 announced bytes, and every block is held for 5 ms
  // before release.
  service.on_get("/cut-paced", [](const Recorded&) { return Answer::bytes(200, std::string(50000, 'c')).cut_after(20000); });
  std::size_t received = 0;
  auto ended = client.get(service.url("/cut-paced"))
                   .stream({.on_headers = nullptr,
                            .on_block =
                                [&](std::string_view block) {
                                  received += block.size();
                                  return Flow::proceed;
                                },
                            .on_tick = nullptr,
                            .book_block = [](std::size_t) -> std::optional<Clock::time_point> {
                              return Clock::now() + 5ms;
                            }});
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), TransportFailure::body);
  // All 20000 bytes that arrived reach on_block before the failure, which is reported as body.
  EXPECT_EQ(received, 20000u);
}

TEST_F(ServiceClientTest, StreamReportsACutConnection) {
  // The same cut as before but without pacing. A stream reports it as TransportFailure::body,
  // while a buffered send reports network.
  service.on_get("/cut", [](const Recorded&) { return Answer::bytes(200, std::string(50000, 'c')).cut_after(20000); });
  std::size_t received = 0;
  auto ended = client.get(service.url("/cut")).stream({.on_headers = nullptr,
                                                       .on_block =
                                                           [&](std::string_view block) {
                                                             received += block.size();
                                                             return Flow::proceed;
                                                           },
                                                       .on_tick = nullptr});
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), TransportFailure::body);
  EXPECT_EQ(received, 20000u);
}

// --- origin rule ----------------------------------------------------------------------------

TEST(ServiceClientOrigin, ComparesWithTheConfiguredOrigin) {
  // Only the configured origin counts. Host names compare without case, and an explicit default
  // port 443 equals no port.
  ServiceClient client(ServiceConfig{"https://pellaro.com", ""}, without_proxies());
  EXPECT_TRUE(client.is_service_origin("https://pellaro.com:443/files/a.zip?x=1"));
  EXPECT_TRUE(client.is_service_origin("https://PELLARO.com/"));
  // The http scheme, port 8443 and a subdomain each give a different origin.
  EXPECT_FALSE(client.is_service_origin("http://pellaro.com/files/a.zip"));
  EXPECT_FALSE(client.is_service_origin("https://pellaro.com:8443/"));
  EXPECT_FALSE(client.is_service_origin("https://cdn.pellaro.com/"));
}

}  // namespace
}  // namespace pellaro::api
