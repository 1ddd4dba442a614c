#pragma once
// Device-link sign-in: ask the service for a short code, open its link page in the browser, and
// poll until the user has confirmed there; then keep the token and the profile.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_types.h"
#include "auth/profile.h"
#include "core/json.h"
#include "core/result.h"
#include "lib/context.h"

namespace pellaro {

// Every answer of "api/link.php". `success` and `message` may be missing but never null.
struct LinkResponse {
  bool success = false;
  std::string message;
  std::optional<std::string> error;
  std::optional<std::string> status;
  std::optional<std::string> user_code;
  std::optional<std::string> device_token;
  std::optional<std::string> expires_at;
  std::optional<std::string> app_token;
  std::optional<std::int64_t> account_id;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> profile_picture_url;
  std::optional<std::string> preferred_language;
};
PELLARO_JSON_RECORD(LinkResponse,
                    defaulted("success", &LinkResponse::success),
                    defaulted("message", &LinkResponse::message),
                    field("error", &LinkResponse::error),
                    field("status", &LinkResponse::status),
                    field("user_code", &LinkResponse::user_code),
                    field("device_token", &LinkResponse::device_token),
                    field("expires_at", &LinkResponse::expires_at),
                    field("app_token", &LinkResponse::app_token),
                    field("account_id", &LinkResponse::account_id),
                    field("username", &LinkResponse::username),
                    field("email", &LinkResponse::email),
                    field("profile_picture_url", &LinkResponse::profile_picture_url),
                    field("preferred_language", &LinkResponse::preferred_language));

// The body as a LinkResponse; `decoding` when it is not one.
Result<LinkResponse, TransportFailure> read_link_response(const api::Response& response);

struct LinkStartResult {
  std::string user_code;
  std::string device_token;
  std::string expires_at;
  std::uint64_t expires_in = 0;
  std::string link_url;
  bool operator==(const LinkStartResult&) const = default;
};
PELLARO_JSON_RECORD(LinkStartResult,
                    field("user_code", &LinkStartResult::user_code),
                    field("device_token", &LinkStartResult::device_token),
                    field("expires_at", &LinkStartResult::expires_at),
                    field("expires_in", &LinkStartResult::expires_in),
                    field("link_url", &LinkStartResult::link_url));

struct LinkPollResult {
  enum class Status { pending, legal_review, approved };
  Status status = Status::pending;
  std::string message;      // legal_review: the service's text
  std::string url;          // legal_review: the review page
  std::optional<Profile> profile;  // approved: the stored profile
};
// {"status":"pending"} | {"status":"legal_review","message":…,"url":…} |
// {"status":"approved","profile":{…}}
std::string serialize_link_poll_result(const LinkPollResult& result);

// The service's link page for a code: origin + "/link?code=" + the code, not escaped.
std::string link_page_url(std::string_view service_origin, std::string_view user_code);

Result<LinkStartResult> link_start(const AppContext& context);
// `invalid` "Invalid sign-in code." unless the code is six ASCII letters or digits.
Result<void> link_open_browser(const AppContext& context, std::string_view user_code);
Result<LinkPollResult> link_poll(const AppContext& context, const std::string& device_token);

}  // namespace pellaro
