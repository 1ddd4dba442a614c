#pragma once
// The catalogue: the games the service offers this account on this computer, fetched by
// games_list and kept in the Library for the install and verify commands.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace pellaro {

struct AppContext;
class Library;

struct Build {
  std::string version;
  std::string download_url;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
  std::string executable;
};
PELLARO_JSON_RECORD(Build,
                    field("version", &Build::version),
                    field("download_url", &Build::download_url),
                    field("size", &Build::size),
                    field("sha256", &Build::sha256),
                    field("executable", &Build::executable));

struct Game {
  std::string slug;
  std::string name;
  std::optional<std::string> tagline;
  std::optional<std::string> description;
  std::optional<std::string> cover_url;
  std::optional<std::string> hero_url;
  std::optional<std::string> page_url;
  std::optional<std::string> age_rating;
  std::optional<std::vector<std::string>> platforms;
  std::optional<Build> build;
};
PELLARO_JSON_RECORD(Game,
                    field("slug", &Game::slug),
                    field("name", &Game::name),
                    field("tagline", &Game::tagline),
                    field("description", &Game::description),
                    field("cover_url", &Game::cover_url),
                    field("hero_url", &Game::hero_url),
                    field("page_url", &Game::page_url),
                    field("age_rating", &Game::age_rating),
                    field("platforms", &Game::platforms),
                    field("build", &Game::build));

struct GamesResponse {
  bool success = false;
  std::string message;
  std::vector<Game> games;
};
PELLARO_JSON_RECORD(GamesResponse,
                    defaulted("success", &GamesResponse::success),
                    defaulted("message", &GamesResponse::message),
                    defaulted("games", &GamesResponse::games));

// slug → Game; replaced whole by every successful games_list.
using Catalogue = std::unordered_map<std::string, Game>;

// Fetches the catalogue, replaces the Library's copy and answers the kept games as a compact
// JSON array. Failures: signed_out, keychain, network, bad_response, session_expired (the
// stored session is cleared first), games_unavailable, legal_acceptance_required, games_failed.
Result<std::string> games_list(const AppContext& context, Library& library);

}  // namespace pellaro
