#pragma once
// What the sample service's tests share: a service on a clock the test sets, the games made once
// per test run, a sign-in as the launcher and a browser do it, and a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sample_games.h"
#include "sample_service.h"

#ifndef PELLARO_SAMPLE_GAME_PROGRAM
#error "PELLARO_SAMPLE_GAME_PROGRAM must name the built pellaro-sample-game"
#endif

namespace pellaro::sample {

using nlohmann::json;
using namespace std::chrono_literals;

// Tue, 15 Dec 2026 07:31:37 GMT
inline const TimePoint start_time = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 7h + 31min + 37s;

inline std::optional<std::string> header(const Reply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers)
    if (key == name) return value;
  return std::nullopt;
}

inline json body_of(const Reply& reply) { return json::parse(reply.body); }

// The sample games, made once for the whole test run (making them takes a good part of a second).
inline const Result<std::vector<SampleGame>, std::string>& made_games() {
  static const auto games = make_sample_games(PELLARO_SAMPLE_GAME_PROGRAM);
  return games;
}

// The status answer that hands over an app token: a new link, approved on the link page and
// collected by the launcher's status request.
inline json sign_in(SampleService& service) {
  const auto post = [&](const json& body) { return service.handle({"POST", "/api/link.php", {}, body.dump(), {}}); };
  const json link = body_of(post({{"action", "create"}, {"service", "pellaro"}}));
  EXPECT_EQ(service.handle({"POST", "/link", {{"code", link["user_code"]}, {"action", "approve"}}, "", {}}).status, 200);
  return body_of(post({{"action", "status"}, {"device_token", link["device_token"]}}));
}

class SampleServiceTest : public ::testing::Test {
 protected:
  explicit SampleServiceTest(std::size_t max_live_codes = 20, std::vector<SampleGame> games = {})
      : service_({.required_version = "9.9.9",
                  .clock = [this] { return now_; },
                  .max_live_codes = max_live_codes,
                  .games = std::move(games)}) {}

  Reply api(const json& body, std::optional<std::string> authorization = std::nullopt) {
    return service_.handle({"POST", "/api/link.php", {}, body.dump(), std::move(authorization)});
  }
  json create() { return body_of(api({{"action", "create"}, {"service", "pellaro"}})); }
  json status(const json& link) { return body_of(api({{"action", "status"}, {"device_token", link["device_token"]}})); }
  Reply decide(const std::string& code, const std::string& action) {
    return service_.handle({"POST", "/link", {{"code", code}, {"action", action}}, "", std::nullopt});
  }
  Reply page(const std::string& code) { return service_.handle({"GET", "/link", {{"code", code}}, "", std::nullopt}); }
  Reply session(const std::string& token) { return api({{"action", "session"}}, "Bearer " + token); }
  json signed_in() { return sign_in(service_); }

  TimePoint now_ = start_time;
  SampleService service_;
};

// A temporary folder removed with the test.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellaro-sample-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pellaro::sample
