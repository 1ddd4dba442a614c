// The sample service: its answers on a clock the tests set, its certificate authority kept in a
// folder, and the whole thing over HTTPS to the launcher's own client.
#include "sample_service.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "api/service_client.h"
#include "authority.h"
#include "sample_fixture.h"
#include "server.h"

namespace pellaro::sample {
namespace {

namespace fs = std::filesystem;
// The fixture's clock fixes the Date header, and expires_at comes out ten minutes later: the
// minutes go from 31 to 41 and the seconds stay the same. The user code must be six upper-case
// letters or digits and the device token 64 characters. A second create must differ in both, even
// though the clock has not moved.
TEST_F(SampleServiceTest, CreateAnswersASixCharacterCodeExpiringTenMinutesAfterItsDate) {
  const Reply reply = api({{"action", "create"}, {"service", "pellaro"}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(header(reply, "Date"), "Tue, 15 Dec 2026 07:31:37 GMT");
  const json first = body_of(reply);
  EXPECT_EQ(first["success"], true);
  EXPECT_TRUE(std::regex_match(first["user_code"].get<std::string>(), std::regex("[A-Z0-9]{6}"))) << first;
  EXPECT_EQ(first["device_token"].get<std::string>().size(), 64u);
  EXPECT_EQ(first["expires_at"], "2026-12-15T07:41:37Z");

  const json second = create();
  EXPECT_NE(second["user_code"], first["user_code"]);
  EXPECT_NE(second["device_token"], first["device_token"]);
}

// Walks one link from pending through approval to a session. The first status poll after approval
// carries a 64-character app_token, and the other fields describe the sample account 1001.
TEST_F(SampleServiceTest, ApprovedCodeSignsInTheSampleAccountUntilSignOut) {
  const json link = create();
  EXPECT_EQ(status(link), json({{"success", true}, {"status", "pending"}}));
  EXPECT_EQ(decide(link["user_code"], "approve").status, 200);

  json approved = status(link);
  const std::string token = approved["app_token"];
  EXPECT_EQ(token.size(), 64u);
  // The token differs on every sign-in, so it is taken out before the remaining fields are
  // compared with a fixed document.
  approved.erase("app_token");
  EXPECT_EQ(approved, json::parse(R"({"success":true,"status":"approved","account_id":1001,"username":"sample",
      "email":"sample@example.com","profile_picture_url":null,"preferred_language":"en"})"));
  // The token is handed over once.
  const json again = status(link);
  EXPECT_EQ(again["status"], "approved");
  EXPECT_FALSE(again.contains("app_token")) << again;

  // The session action takes the token as a Bearer credential and answers the account, with
  // profile_picture_url present as JSON null rather than absent.
  const Reply checked = session(token);
  ASSERT_EQ(checked.status, 200);
  EXPECT_EQ(body_of(checked)["username"], "sample");
  EXPECT_EQ(body_of(checked)["profile_picture_url"], nullptr);

  const json other = signed_in();
  EXPECT_NE(other["app_token"], token) << "every sign-in has a token of its own";

  // Signing out needs only the Bearer token. Afterwards that token gets 401, while the second
  // sign-in's token still answers 200.
  EXPECT_EQ(api({{"action", "sign_out"}}, "Bearer " + token).status, 200);
  EXPECT_EQ(session(token).status, 401);
  EXPECT_EQ(session(other["app_token"]).status, 200) << "only the signed-out token ends";
}

// Both endings are final: a cancelled code answers 409 to a later decision and to its page, and an
// expired one answers 410.
TEST_F(SampleServiceTest, CancelledAndExpiredCodesEndTheLink) {
  const json cancelled = create();
  EXPECT_EQ(decide(cancelled["user_code"], "cancel").status, 200);
  EXPECT_EQ(status(cancelled)["status"], "cancelled");
  EXPECT_EQ(decide(cancelled["user_code"], "approve").status, 409) << "decided once";
  EXPECT_EQ(page(cancelled["user_code"]).status, 409);

  const json expiring = create();
  // One second before the lifetime ends the link is still pending. One more second lands exactly
  // on the lifetime and makes it expired, so expiry counts from the moment now reaches creation
  // plus link_lifetime.
  now_ += link_lifetime - 1s;
  EXPECT_EQ(status(expiring)["status"], "pending");
  now_ += 1s;
  EXPECT_EQ(status(expiring)["status"], "expired");
  EXPECT_EQ(page(expiring["user_code"]).status, 410);
  // Approving after expiry is refused with 410 and does not revive the link, as the status read
  // after it shows.
  EXPECT_EQ(decide(expiring["user_code"], "approve").status, 410);
  EXPECT_EQ(status(expiring)["status"], "expired");
}

// The page finds the code case-insensitively after trimming blanks. It shows the code back in its
// stored upper-case form, inside a form that posts to /link with approve and cancel buttons.
TEST_F(SampleServiceTest, LinkPageOffersTheCodeAsTheFormThatApprovesIt) {
  const json link = create();
  const std::string code = link["user_code"];
  // Casts each byte to unsigned char before std::tolower, so a negative char value is never passed
  // to it.
  std::string typed = code;
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A person may type the code in lower case and with blanks around it.
  const Reply shown = page(" " + typed + " ");
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.content_type, "text/html; charset=utf-8");
  EXPECT_NE(shown.body.find("<form method=\"post\" action=\"/link\">"), std::string::npos) << shown.body;
  EXPECT_NE(shown.body.find("name=\"code\" value=\"" + code + "\""), std::string::npos);
  EXPECT_NE(shown.body.find("name=\"action\" value=\"approve\">Link Account"), std::string::npos);
  EXPECT_NE(shown.body.find("name=\"action\" value=\"cancel\">Cancel"), std::string::npos);
  // The page carries no script, and its Content-Security-Policy starts from default-src 'none'.
  EXPECT_EQ(shown.body.find("<script"), std::string::npos);
  EXPECT_TRUE(header(shown, "Content-Security-Policy").value_or("").starts_with("default-src 'none'"));

  EXPECT_EQ(decide(typed, "approve").status, 200);
  EXPECT_EQ(status(link)["status"], "approved");
}

// Unknown codes, unknown actions and a bare GET of the entry page each get their own answer, and
// none of the failures changes the link.
TEST_F(SampleServiceTest, LinkPageRefusesWhatItDoesNotKnow) {
  const Reply unknown = page("<script>x</script>");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body.find("<script>"), std::string::npos) << "the typed text is never echoed raw";
  // A Request is built as method, path, form fields, body and authorization. With no code given,
  // GET /link answers the empty entry form rather than an error.
  EXPECT_EQ(service_.handle({"GET", "/link", {}, "", std::nullopt}).status, 200) << "the form to type a code";
  const json link = create();
  // An action other than approve or cancel is a 400, and a well-formed code that was never issued
  // is a 404.
  EXPECT_EQ(decide(link["user_code"], "maybe").status, 400);
  EXPECT_EQ(decide("ZZZZZZ", "approve").status, 404);
  EXPECT_EQ(status(link)["status"], "pending");
}

// Each row goes straight to the handler, and every refusal still answers JSON with success false
// and an error word that matches its status. Bodies that are not a JSON object, name no known
// action, or lack a field their action needs get 400 bad_request, and an unknown device token gets
// 404. Any session call without a usable Bearer token gets 401, including one using another scheme
// and one with an empty token.
TEST_F(SampleServiceTest, LinkEndpointRefusesMalformedRequests) {
  const struct {
    std::string body;
    std::optional<std::string> authorization;
    int status;
    std::string error;
  } cases[] = {
      {"not json", {}, 400, "bad_request"},
      {R"(["create"])", {}, 400, "bad_request"},
      {R"({"service":"pellaro"})", {}, 400, "bad_request"},
      {R"({"action":"launch"})", {}, 400, "bad_request"},
      {R"({"action":"create"})", {}, 400, "bad_request"},
      {R"({"action":"status"})", {}, 400, "bad_request"},
      {R"({"action":"status","device_token":"unknown"})", {}, 404, "not_found"},
      {R"({"action":"session"})", {}, 401, "unauthorized"},
      {R"({"action":"session"})", "Basic c2FtcGxl", 401, "unauthorized"},
      {R"({"action":"session"})", "Bearer ", 401, "unauthorized"},
      {R"({"action":"session"})", "Bearer unknown", 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    const Reply reply = service_.handle({"POST", "/api/link.php", {}, c.body, c.authorization});
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(body_of(reply)["success"], false) << c.body;
    EXPECT_EQ(body_of(reply)["error"], c.error) << c.body;
  }
}

// The fixture's service answers 9.9.9 with an empty downloads object.
TEST_F(SampleServiceTest, VersionEndpointAndEverythingElse) {
  const Reply version = service_.handle({"GET", "/api/apps/pellaro-desktop/version.php", {}, "", std::nullopt});
  ASSERT_EQ(version.status, 200);
  EXPECT_EQ(body_of(version), json::parse(R"({"latest_version":"9.9.9","downloads":{}})"));

  // Known paths with the wrong method answer 405 and unknown paths 404. Matching is exact, so
  // /link/ with a trailing slash is unknown. Every reply still carries the Date header from the
  // fixture clock.
  const struct {
    const char* method;
    const char* path;
    int status;
  } routes[] = {
      {"GET", "/api/link.php", 405},
      {"POST", "/api/apps/pellaro-desktop/version.php", 405},
      {"DELETE", "/link", 405},
      {"GET", "/", 404},
      {"GET", "/api/app/games.php", 405},
      {"GET", "/files/unknown-1.0.zip", 404},
      {"GET", "/link/", 404},
  };
  for (const auto& route : routes) {
    const Reply reply = service_.handle({route.method, route.path, {}, "", std::nullopt});
    EXPECT_EQ(reply.status, route.status) << route.method << " " << route.path;
    EXPECT_EQ(header(reply, "Date"), "Tue, 15 Dec 2026 07:31:37 GMT") << route.path;
  }
}

// Built with 2, which the test below shows acting as a cap of two live codes.
class FewCodes : public SampleServiceTest {
 protected:
  FewCodes() : SampleServiceTest(2) {}
};

// Two pending codes fill the cap, so the third create gets 429 rate_limited with a non-empty
// message.
TEST_F(FewCodes, TooManyLiveCodesAreRefusedUntilSomeEnd) {
  create();
  const json second = create();
  const Reply refused = api({{"action", "create"}, {"service", "pellaro"}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(body_of(refused)["error"], "rate_limited");
  EXPECT_FALSE(body_of(refused)["message"].get<std::string>().empty());

  decide(second["user_code"], "cancel");
  EXPECT_EQ(create()["success"], true) << "a decided code no longer counts";
  // After the cancel and the new create, two codes are live again. Moving the clock a full
  // link_lifetime expires both, which frees room once more.
  now_ += link_lifetime;
  EXPECT_EQ(create()["success"], true) << "nor do expired ones";
}

// Runs without the fixture. A service built with a sessions file signs in once, and the block ends
// that service before the file is read and new services are built from the same options.
TEST(SampleSessions, AreKeptInTheirFileAcrossRestartsWithoutTheTokens) {
  TemporaryFolder folder;
  const fs::path file = folder.path() / "sessions.txt";
  const SampleService::Options options{.required_version = "1.0.9", .sessions_file = file};
  std::string token;
  {
    SampleService first(options);
    // Posts a JSON body to the link endpoint and parses the reply body.
    auto api = [&](const json& body) { return json::parse(first.handle({"POST", "/api/link.php", {}, body.dump(), {}}).body); };
    const json link = api({{"action", "create"}, {"service", "pellaro"}});
    // Approves through the form fields of POST /link, the path the page's form uses.
    first.handle({"POST", "/link", {{"code", link["user_code"]}, {"action", "approve"}}, "", {}});
    token = api({{"action", "status"}, {"device_token", link["device_token"]}})["app_token"];
  }
  std::ifstream saved(file);
  const std::string kept((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(kept.empty());
  // The file must hold something but not the token's text. The restarted service still accepts the
  // token by matching it against what was stored.
  EXPECT_EQ(kept.find(token), std::string::npos) << "only a digest of the token is kept";

  const Request check{"POST", "/api/link.php", {}, R"({"action":"session"})", "Bearer " + token};
  SampleService restarted(options);
  EXPECT_EQ(restarted.handle(check).status, 200);
  restarted.handle({"POST", "/api/link.php", {}, R"({"action":"sign_out"})", "Bearer " + token});
  // A third service, built after the sign-out, must refuse the token, so ending a session is
  // written to the file too.
  EXPECT_EQ(SampleService(options).handle(check).status, 401) << "the sign-out is kept too";
}

// open_or_create makes the authority on first use and reads the same certificate back later. Its
// key file is readable and writable by the owner only.
TEST(SampleAuthority, IsMadeOnceAndKeptInItsFolder) {
  TemporaryFolder folder;
  const fs::path state = folder.path() / "state";
  auto made = Authority::open_or_create(state);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((fs::status(state / authority_key_file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  auto reopened = Authority::open_or_create(state);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->pem(), made->pem());

  // With only the key gone the folder is half an authority. Opening fails with a message telling
  // the user to remove the folder, and the certificate file is left in place.
  fs::remove(state / authority_key_file);
  auto half = Authority::open_or_create(state);
  ASSERT_FALSE(half);
  EXPECT_NE(half.error().find("remove the folder"), std::string::npos) << half.error();
  EXPECT_TRUE(fs::exists(state / authority_certificate_file)) << "never silently replaced";
}

TEST(SampleAuthority, ServerCertificateChainsToTheAuthorityForTheLoopbackNames) {
  TemporaryFolder folder;
  auto authority = Authority::open_or_create(folder.path());
  ASSERT_TRUE(authority) << authority.error();
  auto identity = authority->issue_server_identity();
  ASSERT_TRUE(identity) << identity.error();

  BIO* input = BIO_new_mem_buf(authority->pem().data(), static_cast<int>(authority->pem().size()));
  Certificate root(PEM_read_bio_X509(input, nullptr, nullptr, nullptr));
  BIO_free(input);
  ASSERT_TRUE(root);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  X509_STORE_add_cert(store.get(), root.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  X509_STORE_CTX_init(check.get(), store.get(), identity->certificate.get(), nullptr);
  X509_STORE_CTX_set_purpose(check.get(), X509_PURPOSE_SSL_SERVER);
  EXPECT_EQ(X509_verify_cert(check.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(check.get()));
  EXPECT_EQ(X509_check_ip_asc(identity->certificate.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(identity->certificate.get(), "localhost", 0, 0, nullptr), 1);
}

// The service on a free port over HTTPS, as the launcher and a browser reach it.
TEST(SampleServer, AnswersTheLaunchersClientAndTheLinkPagesFormOverHttps) {
  TemporaryFolder folder;
  auto authority = Authority::open_or_create(folder.path());
  ASSERT_TRUE(authority) << authority.error();
  auto identity = authority->issue_server_identity();
  ASSERT_TRUE(identity) << identity.error();
  ASSERT_TRUE(made_games()) << made_games().error();
  SampleService service({.required_version = "1.0.9", .games = *made_games()});
  // Port 0 lets the system pick a free port, and origin() and port() report the one chosen.
  auto server = Server::bind(service, *identity, 0);
  ASSERT_TRUE(server) << server.error();
  // run() blocks, so it goes on its own thread, and the loop below waits for running() before any
  // client connects. The lambda captures server by reference, so the thread must be joined before
  // server leaves scope.
  std::thread serving([&] { (*server)->run(); });
  while (!(*server)->running()) std::this_thread::sleep_for(1ms);

  // The launcher's client gets only the origin and the authority's PEM, and that PEM is what lets
  // it accept the server certificate.
  api::ServiceClient client(ServiceConfig{(*server)->origin(), authority->pem()});
  auto created = client.api_post("api/link.php").with_json_body({{"action", "create"}, {"service", "pellaro"}}).send();
  ASSERT_TRUE(created) << "the launcher's client trusts the service through its authority";
  EXPECT_EQ(created->status, 200);
  EXPECT_TRUE(created->headers.contains("Date"));
  const json link = json::parse(created->body);

  // What the link page's form posts, from a client that trusts the authority's file.
  httplib::SSLClient browser("127.0.0.1", (*server)->port());
  // The browser side trusts the certificate file in the authority's folder rather than the PEM in
  // memory.
  browser.set_ca_cert_path((folder.path() / authority_certificate_file).string());
  browser.enable_server_certificate_verification(true);
  auto approved = browser.Post("/link", "code=" + link["user_code"].get<std::string>() + "&action=approve",
                               "application/x-www-form-urlencoded");
  ASSERT_TRUE(approved) << httplib::to_string(approved.error());
  EXPECT_EQ(approved->status, 200);

  // The poll after the browser's approval must report approved, and its reply supplies the app
  // token used below.
  auto polled = client.api_post("api/link.php").with_json_body({{"action", "status"}, {"device_token", link["device_token"]}}).send();
  ASSERT_TRUE(polled);
  EXPECT_EQ(json::parse(polled->body)["status"], "approved");

  // An archive's range goes out as the service cut it, and only once.
  const SampleGame& game = made_games()->front();
  const std::string token = json::parse(polled->body)["app_token"];
  // A Range from byte 100 to the end must come back as 206 with Content-Range bytes
  // 100-(size−1)/size. For a 1000-byte archive that is bytes 100-999/1000, with a body holding
  // everything from offset 100.
  auto tail = client.get((*server)->origin() + game.download_path).bearer(token).header("Range", "bytes=100-").send();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->headers.get("Content-Range"),
            "bytes 100-" + std::to_string(game.archive->size() - 1) + "/" + std::to_string(game.archive->size()));
  EXPECT_TRUE(tail->body == game.archive->substr(100));
  // The version endpoint reports the required_version given in the options.
  auto version = client.get((*server)->origin() + "/api/apps/pellaro-desktop/version.php").send();
  ASSERT_TRUE(version);
  EXPECT_EQ(json::parse(version->body)["latest_version"], "1.0.9");

  (*server)->stop();
  // stop() makes run() return, so the join can finish; joining without stopping first would wait
  // forever.
  serving.join();
}

}  // namespace
}  // namespace pellaro::sample
