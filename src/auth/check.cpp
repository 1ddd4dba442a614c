#include "auth/check.h"

#include <nlohmann/json.hpp>

#include "api/service_client.h"
#include "auth/link.h"
#include "auth/session.h"
#include "auth/stored_session.h"
#include "core/fs.h"

namespace pellaro {

namespace {

constexpr std::string_view link_endpoint = "api/link.php";

// A value given by the service replaces the cached one; a missing or null one keeps it.
void take_if_given(std::string& cached, const std::optional<std::string>& given) {
  if (given) cached = *given;
}
void take_if_given(std::optional<std::string>& cached, const std::optional<std::string>& given) {
  if (given) cached = given;
}

Profile refreshed(Profile cached, const LinkResponse& answer) {
  take_if_given(cached.username, answer.username);
  take_if_given(cached.email, answer.email);
  take_if_given(cached.profile_picture_url, answer.profile_picture_url);
  take_if_given(cached.preferred_language, answer.preferred_language);
  return cached;  // the account never changes here
}

}  // namespace

Result<std::optional<Profile>> session_validate(const AppContext& context) {
  // The token before the profile: should a sign-out and another sign-in come between the two
  // reads, the profile answered on the early ways out is the one stored now, and a confirmation
  // of the old token writes nothing (below).
  auto token = read_app_token(context);
  auto session = load_session(context);
  if (!session) return fail(std::move(session).error());
  if (!*session) return std::optional<Profile>{};
  if (!token) return fail(std::move(token).error());
  const Profile cached = **session;
  if (!context.http) return std::optional<Profile>(cached);

  // Only a 2xx answer's body is read: a 401 decides by its status alone, however its body goes.
  auto sent = context.http->api_post(link_endpoint)
                  .with_json_body({{"action", "session"}})
                  .bearer(*token)
                  .send([](long status) { return status >= 200 && status <= 299; });
  if (!sent) return std::optional<Profile>(cached);
  if (sent->status == 401) {
    clear_refused_session(context, *token);
    return std::optional<Profile>{};
  }
  if (sent->status < 200 || sent->status > 299) return std::optional<Profile>(cached);

  auto answer = read_link_response(*sent);
  if (!answer) return std::optional<Profile>(cached);

  // The answer speaks for the token it checked. When that is no longer the stored one (a sign-out,
  // perhaps another sign-in, came while the request was under way) nothing is written, and the
  // session stored now is answered, so the account of the old token never comes back.
  auto held = hold_stored_session();
  if (auto stored = read_app_token(context); !stored || *stored != *token) {
    held.unlock();
    return load_session(context);
  }
  // What is refreshed is the profile stored beside that token now, under the lock that a sign-in
  // holds while it stores both: a sign-in over the session, whose token was read above before its
  // profile was written, left the one read above another account's.
  auto path = profile_path(*context.data_dir);
  if (!path) return fail(std::move(path).error());
  auto stored_profile = fs::read_record<Profile>(*path);
  if (!stored_profile) return fail(std::move(stored_profile).error());
  Profile profile = refreshed(std::move(stored_profile).value(), *answer);
  // Rewritten even when nothing changed, by replacement, so that a session_get at the same moment
  // or a crash in the middle finds the old profile or the new one, never a part.
  PELLARO_TRY_VOID(fs::replace_file(*path, profile_to_pretty_json(profile)));
  return std::optional<Profile>(std::move(profile));
}

void sign_out(const AppContext& context) {
  if (auto token = read_app_token(context); token && context.http) {
    // Only the head is waited for; what the service says does not matter.
    api::StreamHandlers handlers;
    handlers.on_headers = [](long, const api::HeaderList&) { return api::Flow::stop; };
    (void)context.http->api_post(link_endpoint)
        .with_json_body({{"action", "sign_out"}})
        .bearer(*token)
        .stream(handlers);
  }
  clear_session(context);
}

}  // namespace pellaro
