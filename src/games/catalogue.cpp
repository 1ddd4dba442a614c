#include "games/catalogue.h"

#include <nlohmann/json.hpp>

#include "api/service_client.h"
#include "auth/session.h"
#include "core/url.h"
#include "games/library.h"
#include "games/slug.h"
#include "lib/context.h"

namespace pellaro {

namespace {

constexpr std::string_view games_endpoint = "api/app/games.php";

std::string host_of(const std::string& origin) {
  auto parsed = url::parse(origin);
  return parsed && parsed->host ? *parsed->host : origin;
}

// A status that answers before any of the body is read, or nothing to go on with the body.
std::optional<AppError> error_for_status(const AppContext& context, long status, const std::string& token) {
  switch (status) {
    case 401:
      clear_refused_session(context, token);
      return make_error("session_expired", "Your session has expired. Please sign in again.");
    case 404:
      return make_error("games_unavailable", "The game library isn't available on Pellaro yet.");
    case 428:
      return make_error("legal_acceptance_required",
                        "Accept the updated Terms on " + host_of(context.service_origin()) +
                            " to keep using your account.");
    default:
      return std::nullopt;
  }
}

bool answers_by_status(long status) { return status == 401 || status == 404 || status == 428; }

// Sends the list request and reads the body only when the status does not answer by itself.
Result<api::Response> fetch_games(const AppContext& context, const std::string& token) {
  const nlohmann::json body = {{"action", "list"}, {"platform", "macos"}};
  auto sent = context.http->api_post(games_endpoint).bearer(token).with_json_body(body).send(
      [](long status) { return !answers_by_status(status); });
  // A body that breaks off is a failure to reach the service, not an unreadable answer.
  if (!sent && is_body_failure(sent.error())) return fail(transport_error(TransportFailure::network));
  if (!sent) return fail(transport_error(sent.error()));
  return std::move(sent).value();
}

}  // namespace

Result<std::string> games_list(const AppContext& context, Library& library) {
  auto token = read_app_token(context);
  if (!token) return fail(std::move(token).error());

  auto fetched = fetch_games(context, *token);
  if (!fetched) return fail(std::move(fetched).error());
  if (auto error = error_for_status(context, fetched->status, *token)) return fail(std::move(*error));

  // The status plays no further part: a well-formed body of a 500 counts like one of a 200.
  auto response = json::read<GamesResponse>(fetched->body);
  if (!response) return fail(transport_error(TransportFailure::decoding));
  if (!response->success) return fail(make_error("games_failed", std::move(response->message)));

  std::vector<Game> kept;
  kept.reserve(response->games.size());
  for (auto& game : response->games)
    if (is_valid_slug(game.slug)) kept.push_back(std::move(game));

  Catalogue catalogue;
  for (const auto& game : kept) catalogue.insert_or_assign(game.slug, game);
  library.replace_catalogue(std::move(catalogue));

  return json::write_compact(kept);
}

}  // namespace pellaro
