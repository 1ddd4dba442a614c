/*
 * Runs the device-link sign-in against the service's link endpoint. link_start asks for a code and
 * works out its lifetime and page URL, link_open_browser hands that page to the platform opener,
 * and link_poll asks for the code's status until the service settles it. Every request goes
 * through exchange, which posts JSON and turns send, body and parse failures into transport
 * errors. On approval, store_session writes the token to the keychain and then profile.json under
 * the stored-session lock. serialize_link_poll_result turns each poll outcome into the JSON
 * answer.
 */
#include "auth/link.h"

#include <nlohmann/json.hpp>

#include "api/service_client.h"
#include "auth/dates.h"
#include "auth/session.h"
#include "auth/token_entry.h"
#include "core/fs.h"
#include "platform/opener.h"
#include "platform/paths.h"

namespace pellaro {

namespace {

constexpr std::string_view link_endpoint = "api/link.php";

// A context without an HTTP client is reported as a network failure, the same as an unreachable
// service.
AppError no_client_error() { return transport_error(TransportFailure::network); }

// The Date header only when it is plain visible ASCII (tabs allowed); otherwise as if absent.
std::optional<std::string> date_header(const api::Response& response) {
  // A value with a control byte or a byte above 0x7E, such as UTF-8 text, is dropped, so
  // link_expires_in falls back to 1800 seconds.
  auto value = response.headers.get("Date");
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return value;
}

// Accepts ASCII ranges only: "AB12cd" passes, while "AB12c" (five characters) and "AB12c!"
// (punctuation) fail.
bool is_sign_in_code(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit) return false;
  }
  return true;
}

// Sends `body` to the link endpoint without any token and reads the answer as a LinkResponse.
struct LinkExchange {
  api::Response response;
  LinkResponse answer;
};
Result<LinkExchange> exchange(const AppContext& context, const nlohmann::json& body) {
  if (!context.http) return fail(no_client_error());
  auto sent = context.http->api_post(link_endpoint).with_json_body(body).send();
  // A body that breaks off is an answer that cannot be read, like one that cannot be parsed.
  if (!sent && is_body_failure(sent.error())) return fail(transport_error(TransportFailure::decoding));
  if (!sent) return fail(transport_error(sent.error()));
  // Any HTTP status whose body parses counts as an exchange; the callers read response.status
  // themselves.
  auto answer = read_link_response(*sent);
  if (!answer) return fail(transport_error(answer.error()));
  return LinkExchange{std::move(sent).value(), std::move(answer).value()};
}

// message is defaulted to empty when the service leaves it out, so a missing and an empty message
// both give the fallback.
std::string message_or(const std::string& message, std::string_view fallback) {
  return message.empty() ? std::string(fallback) : message;
}

// Token first, then the profile; the first failure ends it, and nothing is rolled back.
Result<Profile> store_session(const AppContext& context, const LinkResponse& answer) {
  // The lock lasts until return, so clear_refused_session cannot compare tokens between the
  // keychain write and the profile write.
  auto held = hold_stored_session();
  auto entry = app_token_entry(context.keychain);
  if (!entry)
    return fail(make_error("keychain", "The system keychain is unavailable: " + entry.error().description));
  if (auto saved = entry->set(*answer.app_token); !saved)
    return fail(make_error("keychain", "Couldn't save your session: " + saved.error().description));

  // The dereferenced fields were checked by link_poll before this call.
  Profile profile{*answer.account_id, *answer.username, answer.email, answer.profile_picture_url,
                  answer.preferred_language};
  // Failing here leaves the token stored without profile.json, which load_session answers as
  // nobody signed in.
  if (!context.data_dir) return fail(data_dir_error("no application-data folder in this context"));
  auto path = profile_path(*context.data_dir);
  if (!path) return fail(std::move(path).error());
  PELLARO_TRY_VOID(fs::create_folders(path->parent_path()));
  // By replacement: a session_get at the same moment, or a crash in the middle, never finds a part.
  PELLARO_TRY_VOID(fs::replace_file(*path, profile_to_pretty_json(profile)));
  return profile;
}

}  // namespace

// Only the shape is checked: a missing success reads as false and a missing message as empty.
Result<LinkResponse, TransportFailure> read_link_response(const api::Response& response) {
  auto answer = json::read<LinkResponse>(response.body);
  if (!answer) return fail(TransportFailure::decoding);
  return std::move(answer).value();
}

std::string serialize_link_poll_result(const LinkPollResult& result) {
  // ordered_json keeps insertion order, so "status" always comes first.
  nlohmann::ordered_json out;
  switch (result.status) {
    case LinkPollResult::Status::pending:
      out["status"] = "pending";
      break;
    case LinkPollResult::Status::legal_review:
      out["status"] = "legal_review";
      out["message"] = result.message;
      out["url"] = result.url;
      break;
    case LinkPollResult::Status::approved:
      out["status"] = "approved";
      out["profile"] = json::to_json(result.profile);
      break;
  }
  // Compact output; invalid UTF-8 in the message or profile is replaced instead of making dump
  // throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// link_start passes the service's code as received; link_open_browser passes only a code that
// passed is_sign_in_code.
std::string link_page_url(std::string_view service_origin, std::string_view user_code) {
  return std::string(service_origin) + "/link?code=" + std::string(user_code);
}

Result<LinkStartResult> link_start(const AppContext& context) {
  auto exchanged = exchange(context, {{"action", "create"}, {"service", "pellaro"}});
  if (!exchanged) return fail(std::move(exchanged).error());
  const auto& [response, answer] = *exchanged;

  // Only a 429 is looked at; otherwise the body alone decides, whatever the status.
  if (response.status == 429) return fail(make_error("rate_limited", answer.message));
  // A success without all three fields still fails, with the service's message or the fallback.
  if (!answer.success || !answer.user_code || !answer.device_token || !answer.expires_at)
    return fail(make_error("link_failed", message_or(answer.message, "Unable to create a sign-in code.")));

  // Date "Tue, 01 Jan 2030 10:00:00 GMT" and expiry "2030-01-01T10:15:00Z" give 900; an expiry two
  // hours later gives 1800, and one already past gives 0.
  const auto date = date_header(response);
  return LinkStartResult{*answer.user_code, *answer.device_token, *answer.expires_at,
                         link_expires_in(date, *answer.expires_at),
                         link_page_url(context.service_origin(), *answer.user_code)};
}

Result<void> link_open_browser(const AppContext& context, std::string_view user_code) {
  if (!is_sign_in_code(user_code)) return fail(make_error("invalid", "Invalid sign-in code."));
  if (!context.opener) return fail(make_error("browser", "Couldn't open your browser: no opener"));
  auto opened = context.opener->open(link_page_url(context.service_origin(), user_code));
  if (!opened) return fail(make_error("browser", "Couldn't open your browser: " + opened.error()));
  return {};
}

Result<LinkPollResult> link_poll(const AppContext& context, const std::string& device_token) {
  auto exchanged = exchange(context, {{"action", "status"}, {"device_token", device_token}});
  if (!exchanged) return fail(std::move(exchanged).error());
  const auto& [response, answer] = *exchanged;
  using Status = LinkPollResult::Status;

  // Either signal is enough, whatever success says; the review page is always built from the
  // service origin.
  if (response.status == 428 || answer.error == "legal_acceptance_required")
    return LinkPollResult{Status::legal_review, answer.message,
                          context.service_origin() + "/legal-review", std::nullopt};

  const std::string status = answer.status.value_or("");
  if (answer.status && status == "cancelled")
    return fail(make_error("link_cancelled", "Sign-in was cancelled on the website."));
  if (answer.status && status == "expired")
    return fail(make_error("link_expired", "This sign-in code expired. Please start again."));
  if (answer.status && status == "blocked") return fail(make_error("link_blocked", answer.message));
  // A "pending" status without success falls through to link_failed.
  if (answer.status && status == "pending" && answer.success) return LinkPollResult{};
  if (answer.status && status == "approved" && answer.success) {
    // An approval that lacks the token, account or username is read as a code that was already
    // used.
    if (!answer.app_token || !answer.account_id || !answer.username)
      return fail(make_error("link_failed", "This sign-in code was already used. Please start again."));
    auto profile = store_session(context, answer);
    if (!profile) return fail(std::move(profile).error());
    return LinkPollResult{Status::approved, {}, {}, std::move(profile).value()};
  }
  // Any other status, or none at all, ends the poll with the service's message or the fallback.
  return fail(make_error("link_failed", message_or(answer.message, "Sign-in failed. Please try again.")));
}

}  // namespace pellaro
