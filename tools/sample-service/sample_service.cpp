/*
 * Carries out the sample web service's request handling, with no socket: handle picks a method by
 * path and HTTP method and stamps every reply with a Date. Signing in is a device link.
 * create_link makes a code and a device token, the person approves or cancels the code through
 * link_page and link_decision, and the launcher's link_status polls then receive the app token
 * once. Sessions are kept as token digests, and the catalogue and game downloads accept only
 * bearer tokens whose digest is known. links_, codes_ and sessions_ are shared by every request,
 * and each method reads or changes them only while it holds mutex_.
 */
#include "sample_service.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "digest.h"
#include "link_pages.h"

namespace pellaro::sample {

namespace {

using nlohmann::json;

// Paths are compared whole against Request::path, which carries no query.
constexpr std::string_view link_api_path = "/api/link.php";
constexpr std::string_view version_path = "/api/apps/pellaro-desktop/version.php";
constexpr std::string_view link_page_path = "/link";
constexpr std::string_view games_path = "/api/app/games.php";
// The platform the launcher names in its catalogue request; only it gets builds.
constexpr std::string_view launcher_platform = "macos";

// Letters and digits that cannot be mistaken for one another (no 0/O, no 1/I). 32 of them, so
// that a random byte's low five bits pick one without bias.
constexpr std::string_view code_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// 256 is a multiple of 32, so byte & 31 picks every letter equally often.
static_assert(code_alphabet.size() == 32);

// A link that ended is kept this long after its expiry, so that a late status request still
// learns how it ended; then it is forgotten.
constexpr auto ended_link_memory = std::chrono::hours(1);

// RAND_bytes takes an int count, so a count above INT_MAX would not fit the cast.
std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("no random bytes");  // caught by the transport: a 500 answer
  return bytes;
}

// Each call draws 32 fresh random bytes and hex-encodes them.
std::string random_token() { return hex(random_bytes(32)); }

// What the service keeps of a token: its SHA-256, so that the sessions file holds no secret.
std::string token_digest(std::string_view token) { return sha256_hex(token); }

std::string random_code() {
  std::string code;
  for (unsigned char byte : random_bytes(code_length)) code += code_alphabet[byte & 31];
  return code;
}

// gmtime_r writes into the caller's own struct, unlike gmtime's shared one, so requests handled on
// several threads at once do not overwrite each other's time parts.
std::tm utc_parts(TimePoint instant) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return parts;
}

// "Tue, 15 Dec 2026 07:31:37 GMT"
std::string http_date(TimePoint instant) {
  const std::tm parts = utc_parts(instant);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// "2026-12-15T07:41:37Z"
std::string rfc3339(TimePoint instant) {
  const std::tm parts = utc_parts(instant);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The plain json type sorts its keys when dumped. Catalogue answers use ordered_json to keep their
// own field order.
Reply json_reply(int status, const json& body) {
  return Reply{status, "application/json", body.dump(), {}};
}

Reply api_failure(int status, std::string_view error, std::string_view message) {
  return json_reply(status, {{"success", false}, {"error", error}, {"message", message}});
}

Reply unauthorized() { return api_failure(401, "unauthorized", "Sign in to continue."); }

// The pages only use inline styles and a form that posts back here. The policy forbids scripts,
// outside resources and framing, and the other headers keep the pages out of caches and referrers.
Reply html_reply(int status, std::string body) {
  return Reply{status,
               "text/html; charset=utf-8",
               std::move(body),
               {{"Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'"},
                {"Cache-Control", "no-store"},
                {"Referrer-Policy", "no-referrer"}}};
}

// A 405 answer must name the methods the path accepts, such as "GET, POST" for the link page.
Reply not_allowed(std::string allowed) {
  Reply reply{405, "text/plain; charset=utf-8", "Method not allowed\n", {}};
  reply.headers.emplace_back("Allow", std::move(allowed));
  return reply;
}

// The token of "Authorization: Bearer <token>", if that is what the header holds.
std::optional<std::string> bearer_token(const std::optional<std::string>& authorization) {
  // The match is exact and case-sensitive. "Bearer abc" gives "abc", while "bearer abc" and
  // "Bearer " alone give none.
  constexpr std::string_view scheme = "Bearer ";
  if (!authorization || !authorization->starts_with(scheme) || authorization->size() == scheme.size())
    return std::nullopt;
  return authorization->substr(scheme.size());
}

// A code as a person may type it: surrounding blanks dropped, letters in either case.
std::string normalise_code(std::string code) {
  // The cast to unsigned char keeps bytes above 127 valid arguments for isspace and toupper.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  code.erase(code.begin(), std::find_if_not(code.begin(), code.end(), blank));
  code.erase(std::find_if_not(code.rbegin(), code.rend(), blank).base(), code.end());
  // For example, "  ab3k9z\n" becomes "AB3K9Z", which is the form stored in codes_.
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::toupper(c); });
  return code;
}

std::optional<std::string> param(const Request& request, const std::string& name) {
  const auto found = request.params.find(name);
  if (found == request.params.end()) return std::nullopt;
  return found->second;
}

// The picture URL is always null, and the same fields serve both the approval answer and the
// session answer.
json account_fields(const Account& account) {
  return {{"account_id", account.id},
          {"username", account.username},
          {"email", account.email},
          {"profile_picture_url", nullptr},
          {"preferred_language", account.preferred_language}};
}

using ordered_json = nlohmann::ordered_json;

ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// A game as the catalogue answer carries it, its fields in the order the launcher writes them.
ordered_json catalogue_entry(const SampleGame& game, bool with_build) {
  ordered_json build = nullptr;
  // Without a build the launcher gets "build": null, so it can list the game but not install it.
  if (with_build)
    build = {{"version", game.version},
             {"download_url", game.download_path},
             {"size", game.archive->size()},
             {"sha256", game.sha256},
             {"executable", game.executable}};
  return {{"slug", game.slug},
          {"name", game.name},
          {"tagline", text_or_null(game.tagline)},
          {"description", text_or_null(game.description)},
          {"cover_url", game.cover_url},
          {"hero_url", game.hero_url},
          {"page_url", nullptr},
          {"age_rating", text_or_null(game.age_rating)},
          {"platforms", ordered_json::array({"macos"})},
          {"build", std::move(build)}};
}

// single_range fills either first and last, or suffix alone. download turns a suffix into first
// once it knows the size.
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;  // none: to the end
  std::optional<std::uint64_t> suffix;  // "bytes=-N": the last N bytes (first and last unused)
};

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or blanks, so "", "+5", " 5", "5x" and values past 2^64 - 1 all give
  // none.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "bytes=N-", "bytes=N-M" with N <= M, or the suffix "bytes=-N" with N > 0. Any other form
// (several ranges, say) is none, and an honest server may then answer the whole content.
std::optional<ByteRange> single_range(std::string_view header) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return std::nullopt;
  header.remove_prefix(unit.size());
  const auto dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (dash == 0) {
    const auto count = decimal(header.substr(1));
    if (!count || *count == 0) return std::nullopt;
    return ByteRange{0, std::nullopt, *count};
  }
  const auto first = decimal(header.substr(0, dash));
  if (!first) return std::nullopt;
  const std::string_view rest = header.substr(dash + 1);
  if (rest.empty()) return ByteRange{*first, std::nullopt, std::nullopt};
  const auto last = decimal(rest);
  if (!last || *last < *first) return std::nullopt;
  return ByteRange{*first, *last, std::nullopt};
}

}  // namespace

// The view points into the shared content, which stays alive as long as this Reply holds the
// slice.
std::string_view Reply::payload() const {
  if (!slice) return body;
  return std::string_view(*slice->content).substr(slice->offset, slice->length);
}

Account sample_account() { return Account{1001, "sample", "sample@example.com", "en"}; }

// Sessions saved by an earlier run are loaded before any request, so their tokens keep working.
SampleService::SampleService(Options options) : options_(std::move(options)) { load_sessions(); }

Reply SampleService::handle(const Request& request) {
  // The clock is read once, so a request's decisions and its Date header agree on the time.
  const TimePoint now = options_.clock();
  Reply reply;
  if (request.path == link_api_path) {
    reply = request.method == "POST" ? link_api(request, now) : not_allowed("POST");
  } else if (request.path == version_path) {
    reply = request.method == "GET" ? version() : not_allowed("GET");
  } else if (request.path == games_path) {
    reply = request.method == "POST" ? games_list(request) : not_allowed("POST");
  } else if (options_.launcher_update && request.path == options_.launcher_update->download_path) {
    reply = request.method == "GET" ? launcher_installer() : not_allowed("GET");
  } else if (const SampleGame* game = game_served_at(request.path)) {
    reply = request.method == "GET" ? download(request, *game) : not_allowed("GET");
  } else if (request.path == link_page_path) {
    if (request.method == "GET") reply = link_page(request, now);
    else if (request.method == "POST") reply = link_decision(request, now);
    else reply = not_allowed("GET, POST");
  } else {
    reply = Reply{404, "text/plain; charset=utf-8", "Not found\n", {}};
  }
  // Added to every reply, including 404s and 405s.
  reply.headers.emplace_back("Date", http_date(now));
  return reply;
}

Reply SampleService::link_api(const Request& request, TimePoint now) {
  // With exceptions off, bad JSON parses to a discarded value, which is not an object and so gets
  // the 400 below.
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("action") || !body["action"].is_string())
    return api_failure(400, "bad_request", "Expected a JSON object with an action.");
  const std::string action = body["action"].get<std::string>();
  if (action == "create") {
    if (body.value("service", json()) != "pellaro") return api_failure(400, "bad_request", "Unknown service.");
    return create_link(now);
  }
  if (action == "status") {
    if (!body.contains("device_token") || !body["device_token"].is_string())
      return api_failure(400, "bad_request", "Expected a device_token.");
    return link_status(body["device_token"].get<std::string>(), now);
  }
  if (action == "session") return session(request);
  // A missing or malformed header passes an empty token, and sign_out still answers success.
  if (action == "sign_out") return sign_out(bearer_token(request.authorization));
  return api_failure(400, "bad_request", "Unknown action.");
}

Reply SampleService::create_link(TimePoint now) {
  std::lock_guard lock(mutex_);
  // Forgetting links whose memory has run out first means they neither count as live nor block
  // their codes from reuse.
  forget_stale_links(now);
  const auto live = std::count_if(links_.begin(), links_.end(), [&](const auto& entry) {
    return entry.second.state == LinkState::pending && now < entry.second.expires_at;
  });
  // Only pending, unexpired links count. For example, with the default limit of 20 and 20 such
  // links, the 21st request gets 429 until one of them is decided or expires.
  if (static_cast<std::size_t>(live) >= options_.max_live_codes)
    return api_failure(429, "rate_limited", "Too many sign-in codes were requested. Wait a few minutes and try again.");
  std::string code;
  // Retries until the code names no link the service still remembers, so codes_ maps each code to
  // one device token.
  do code = random_code(); while (codes_.contains(code));
  const std::string device_token = random_token();
  // Whole seconds, so that the expiry written below is exactly the lifetime after the Date.
  const TimePoint issued = std::chrono::floor<std::chrono::seconds>(now);
  const TimePoint expires_at = issued + link_lifetime;
  links_[device_token] = Link{code, expires_at, LinkState::pending};
  codes_[code] = device_token;
  return json_reply(200, {{"success", true},
                          {"message", ""},
                          {"user_code", code},
                          {"device_token", device_token},
                          {"expires_at", rfc3339(expires_at)}});
}

Reply SampleService::link_status(const std::string& device_token, TimePoint now) {
  std::lock_guard lock(mutex_);
  const auto found = links_.find(device_token);
  if (found == links_.end()) return api_failure(404, "not_found", "Unknown sign-in request.");
  Link& link = found->second;
  switch (link.state) {
    case LinkState::cancelled:
      return json_reply(200, {{"success", true}, {"status", "cancelled"}, {"message", "Sign-in was cancelled."}});
    case LinkState::delivered:
      // The token is handed over once; a second reader gets the approval without it.
      return json_reply(200, {{"success", true}, {"status", "approved"}, {"message", "This code was already used."}});
    // An approved link hands out its token even past expires_at, since the approval came in time.
    // Moving it to delivered makes this branch run once per link.
    case LinkState::approved: {
      const Account account = sample_account();
      const std::string app_token = random_token();
      // Only the digest is stored and saved. The token itself goes out in this answer alone.
      sessions_[token_digest(app_token)] = account.id;
      save_sessions();
      link.state = LinkState::delivered;
      json answer = account_fields(account);
      answer.update({{"success", true}, {"status", "approved"}, {"app_token", app_token}});
      return json_reply(200, answer);
    }
    case LinkState::pending:
      // An expired link is reported here but kept, until forget_stale_links drops it an hour after
      // its expiry.
      if (now >= link.expires_at)
        return json_reply(200, {{"success", true}, {"status", "expired"}, {"message", "This code expired."}});
      return json_reply(200, {{"success", true}, {"status", "pending"}});
  }
  // Reached only for a state value outside the four named ones.
  return api_failure(500, "internal", "Unknown link state.");
}

bool SampleService::signed_in(const Request& request) const {
  const auto token = bearer_token(request.authorization);
  if (!token) return false;
  // The digest is taken before locking, so the lock covers only the lookup.
  const std::string digest = token_digest(*token);
  std::lock_guard lock(mutex_);
  return sessions_.contains(digest);
}

Reply SampleService::session(const Request& request) const {
  if (!signed_in(request)) return unauthorized();
  // Answers with the sample account whatever account id the session stores.
  const Account account = sample_account();
  json answer = account_fields(account);
  answer["success"] = true;
  return json_reply(200, answer);
}

Reply SampleService::sign_out(const std::optional<std::string>& token) {
  std::lock_guard lock(mutex_);
  // The file is rewritten only when a session was actually removed. An unknown or missing token
  // still gets success.
  if (token && sessions_.erase(token_digest(*token)) > 0) save_sessions();
  return json_reply(200, {{"success", true}});
}

Reply SampleService::version() const {
  const auto& update = options_.launcher_update;
  // Without an update the launcher is told the required version and offered no installer for any
  // platform.
  if (!update)
    return json_reply(200, {{"latest_version", options_.required_version}, {"downloads", json::object()}});
  const json installer = {{"url", update->download_path}, {"size", update->installer->size()}, {"sha256", update->sha256}};
  return json_reply(200, {{"latest_version", update->version}, {"downloads", {{launcher_platform, installer}}}});
}

Reply SampleService::launcher_installer() const {
  // handle calls this only when launcher_update is set, so the dereference has a value.
  const auto& update = *options_.launcher_update;
  Reply reply{200, "application/octet-stream", "", {}};
  reply.slice = Reply::Slice{update.installer, 0, update.installer->size()};
  if (const auto& file = options_.hold_update_until) {
    // For an installer of 10,000,001 bytes, bytes 0 to 4,999,999 go out at once and the rest waits
    // for the file.
    reply.slice->held_from = update.installer->size() / 2;
    // The path is copied into the lambda, and the error_code form of exists reports a failure as
    // false instead of throwing.
    reply.slice->released = [file = *file] {
      std::error_code ignored;
      return std::filesystem::exists(file, ignored);
    };
  }
  return reply;
}

Reply SampleService::games_list(const Request& request) const {
  if (!signed_in(request)) return unauthorized();
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || body.value("action", json()) != "list" || !body.contains("platform") ||
      !body["platform"].is_string())
    return api_failure(400, "bad_request", "Expected {\"action\":\"list\",\"platform\":…}.");
  // Any other platform string still gets every game, each with a null build.
  const bool builds = body["platform"] == launcher_platform;
  ordered_json games = ordered_json::array();
  for (const SampleGame& game : options_.games) games.push_back(catalogue_entry(game, builds));
  const ordered_json answer = {{"success", true}, {"message", ""}, {"games", std::move(games)}};
  return Reply{200, "application/json", answer.dump(), {}};
}

// The pointer stays valid because no method here changes options_.games after construction.
const SampleGame* SampleService::game_served_at(const std::string& path) const {
  const auto found = std::find_if(options_.games.begin(), options_.games.end(),
                                  [&](const SampleGame& game) { return game.download_path == path; });
  return found == options_.games.end() ? nullptr : &*found;
}

Reply SampleService::download(const Request& request, const SampleGame& game) const {
  if (!signed_in(request)) return unauthorized();
  const std::uint64_t size = game.archive->size();
  auto range = request.range ? single_range(*request.range) : std::nullopt;
  // For size 1000, "bytes=-200" gives first 800. "bytes=-5000" is clamped to the whole archive,
  // giving first 0.
  if (range && range->suffix) range->first = size - std::min(*range->suffix, size);
  if (range && range->first >= size) {
    Reply refused{416, "text/plain; charset=utf-8", "Range not satisfiable\n", {}};
    refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return refused;
  }
  const std::uint64_t first = range ? range->first : 0;
  // An end past the archive is clamped. For size 1000, "bytes=900-5000" sends bytes 900 to 999 as
  // 100 bytes, with "bytes 900-999/1000".
  const std::uint64_t last = range && range->last ? std::min(*range->last, size - 1) : size - 1;
  // Accept-Ranges tells the launcher it may resume a partial download with a Range header.
  Reply reply{range ? 206 : 200, "application/zip", "", {{"Accept-Ranges", "bytes"}}};
  reply.slice = Reply::Slice{game.archive, first, last - first + 1};
  if (range)
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                    std::to_string(size));
  return reply;
}

// Only reads state: showing the page changes nothing, and only the form's POST decides the link.
Reply SampleService::link_page(const Request& request, TimePoint now) const {
  const auto typed = param(request, "code");
  if (!typed) return html_reply(200, code_entry_page(""));
  const std::string code = normalise_code(*typed);
  std::lock_guard lock(mutex_);
  const std::string* device_token = device_token_of(code);
  if (!device_token) return html_reply(404, code_entry_page("That code is not known. Check it and try again."));
  const Link& link = links_.at(*device_token);
  // Used is checked before expiry, so a decided link that has also expired reports 409, not 410.
  if (link.state != LinkState::pending)
    return html_reply(409, outcome_page("Code already used", "This code was already approved or cancelled."));
  if (now >= link.expires_at)
    return html_reply(410, outcome_page("Code expired", "This code expired. Start the sign-in again in the launcher."));
  return html_reply(200, confirm_page(code, sample_account()));
}

Reply SampleService::link_decision(const Request& request, TimePoint now) {
  // Missing fields become empty strings. An empty code matches no link and gets the 404 page.
  const std::string code = normalise_code(param(request, "code").value_or(""));
  const std::string action = param(request, "action").value_or("");
  if (action != "approve" && action != "cancel")
    return html_reply(400, outcome_page("Nothing done", "Choose Link Account or Cancel."));
  // The checks are repeated under the lock because the link may have changed since its page was
  // shown, for example by a second tab's decision.
  std::lock_guard lock(mutex_);
  const std::string* device_token = device_token_of(code);
  if (!device_token) return html_reply(404, code_entry_page("That code is not known. Check it and try again."));
  Link& link = links_.at(*device_token);
  if (link.state != LinkState::pending)
    return html_reply(409, outcome_page("Code already used", "This code was already approved or cancelled."));
  if (now >= link.expires_at)
    return html_reply(410, outcome_page("Code expired", "This code expired. Start the sign-in again in the launcher."));
  if (action == "cancel") {
    link.state = LinkState::cancelled;
    return html_reply(200, outcome_page("Sign-in cancelled", "The launcher was not linked. You can close this tab."));
  }
  // The token is made later, by the next status request, not here.
  link.state = LinkState::approved;
  return html_reply(200, outcome_page("Computer linked", "You can close this tab and return to Pellaro."));
}

// Expects a normalised code. The pointer refers into codes_ and is used only while the caller
// holds mutex_.
const std::string* SampleService::device_token_of(const std::string& code) const {
  const auto found = codes_.find(code);
  return found == codes_.end() ? nullptr : &found->second;
}

void SampleService::forget_stale_links(TimePoint now) {
  for (auto entry = links_.begin(); entry != links_.end();) {
    // A link expiring at 07:41:37 is kept until the first sweep at or after 08:41:37.
    if (now < entry->second.expires_at + ended_link_memory) {
      ++entry;
      continue;
    }
    // The code's entry is removed with its link, so codes_ never names a device token that links_
    // no longer holds.
    codes_.erase(entry->second.user_code);
    entry = links_.erase(entry);
  }
}

// The file holds one session a line: the token's digest, a blank, the account id.
void SampleService::load_sessions() {
  // An empty path means sessions are kept in memory only.
  if (options_.sessions_file.empty()) return;
  std::ifstream file(options_.sessions_file);
  std::string digest;
  std::int64_t account_id = 0;
  while (file >> digest >> account_id) sessions_[digest] = account_id;
}

// Rewrites the file whole under a temporary name, then renames it into place. A failure is
// reported and otherwise ignored: the sessions still work until the service stops.
void SampleService::save_sessions() const {
  // Called with mutex_ held by link_status and sign_out, so sessions_ cannot change while it is
  // written.
  if (options_.sessions_file.empty()) return;
  std::ostringstream text;
  for (const auto& [digest, account_id] : sessions_) text << digest << ' ' << account_id << '\n';
  const std::filesystem::path temporary = options_.sessions_file.string() + ".partial";
  std::error_code error;
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << text.str();
    if (!file.flush()) error = std::make_error_code(std::errc::io_error);
  }
  // Rename replaces the old file in one step, and the old file is left untouched when the write
  // fails.
  if (!error) std::filesystem::rename(temporary, options_.sessions_file, error);
  if (error) std::cerr << "pellaro-sample-service: cannot keep the sessions in " << options_.sessions_file << ": "
                       << error.message() << "\n";
}

}  // namespace pellaro::sample
