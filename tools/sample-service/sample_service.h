#pragma once
// The sample service's behaviour, apart from any socket: it plays the web service for one
// person on one machine, so that the launcher can be signed in for real during development.
//
//   POST /api/link.php                           JSON {"action": …}: "create" a sign-in code,
//                                                 its "status", the "session" of a bearer token,
//                                                 "sign_out" (the token is no longer accepted)
//   GET  /api/apps/pellaro-desktop/version.php   the required launcher version; installers only
//                                                 when a launcher update is offered: then the
//                                                 update's version with its installer for "macos"
//   GET  /files/PellaroDesktop_v<version>.dmg     the offered update's installer (no session needed);
//                                                 with `hold_update_until`, its second half
//                                                 goes out only once that file exists
//   POST /api/app/games.php                      JSON {"action": "list", "platform": …}: the
//                                                 games on offer (see sample_games.h); builds
//                                                 only for "macos", the launcher's platform.
//                                                 Needs "Authorization: Bearer <app token>": 401
//                                                 without a signed-in session
//   GET  /files/<slug>-<version>.zip             a game's archive, with the same bearer rule;
//                                                 honest single ranges: 200 whole, 206 with
//                                                 Content-Range for "bytes=N-" and "bytes=N-M",
//                                                 416 with "bytes */size" from N at or past the
//                                                 end; other Range forms are ignored (200)
//   GET  /link?code=…                            the link page: the code with Link Account and
//                                                 Cancel buttons (a plain form, no script)
//   POST /link  code=…&action=approve|cancel     what that form posts; tests post it directly
//   anything else                                404
//
// Every approved code signs in the one sample account. Codes are six characters, live ten
// minutes and are handed out at most `max_live_codes` at a time (429 beyond). The app token of
// an approval is handed over by the first status request after it and never again. Links live
// in memory only; sessions are also kept in `sessions_file` when one is given (as SHA-256
// digests of their tokens, never the tokens), so that a restarted service still knows them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher_update.h"
#include "sample_games.h"

namespace pellaro::sample {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

struct Account {
  std::int64_t id;
  std::string username;
  std::string email;
  std::string preferred_language;
};

// The account that every approval signs in (its picture is null).
Account sample_account();

struct Request {
  std::string method;
  std::string path;                           // without the query
  std::map<std::string, std::string> params;  // query parameters and form fields
  std::string body;
  std::optional<std::string> authorization;   // the Authorization header
  std::optional<std::string> range = {};      // the Range header
};

struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type; Date included
  // Part of a large shared content, sent in place of `body`: an archive is never copied per
  // request.
  struct Slice {
    std::shared_ptr<const std::string> content;
    std::size_t offset = 0;
    std::size_t length = 0;
    // The bytes from `held_from` on go out only once `released()` holds, so that a download can
    // be watched midway; without `released` the whole slice goes out at once.
    std::size_t held_from = 0;
    std::function<bool()> released = {};
  };
  std::optional<Slice> slice = {};

  // The bytes sent: the slice's, or else the body.
  std::string_view payload() const;
};

inline constexpr std::chrono::minutes link_lifetime{10};
inline constexpr std::size_t code_length = 6;

class SampleService {
 public:
  struct Options {
    std::string required_version;             // what the version endpoint names
    Clock clock = [] { return std::chrono::system_clock::now(); };
    std::size_t max_live_codes = 20;
    std::filesystem::path sessions_file = {};  // empty: sessions live in memory only
    std::vector<SampleGame> games = {};        // what the catalogue offers and serves
    // When set, the version endpoint requires this update's version and offers its installer.
    std::optional<LauncherUpdate> launcher_update = {};
    // When set, the installer stops halfway until this file exists.
    std::optional<std::filesystem::path> hold_update_until = {};
  };

  explicit SampleService(Options options);

  // Answers one request. Safe to call from several threads at once.
  Reply handle(const Request& request);

 private:
  enum class LinkState { pending, approved, delivered, cancelled };
  struct Link {
    std::string user_code;
    TimePoint expires_at;
    LinkState state = LinkState::pending;
  };

  Reply link_api(const Request& request, TimePoint now);
  Reply create_link(TimePoint now);
  Reply link_status(const std::string& device_token, TimePoint now);
  Reply session(const Request& request) const;
  Reply sign_out(const std::optional<std::string>& token);
  Reply version() const;
  Reply launcher_installer() const;
  Reply games_list(const Request& request) const;
  Reply download(const Request& request, const SampleGame& game) const;
  const SampleGame* game_served_at(const std::string& path) const;
  bool signed_in(const Request& request) const;
  Reply link_page(const Request& request, TimePoint now) const;
  Reply link_decision(const Request& request, TimePoint now);

  // The link a person's code names (letters in either case), if the service made it.
  const std::string* device_token_of(const std::string& code) const;
  void forget_stale_links(TimePoint now);
  void load_sessions();
  void save_sessions() const;

  Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, Link> links_;             // by device token
  std::map<std::string, std::string> codes_;      // user code → device token
  std::map<std::string, std::int64_t> sessions_;  // digest of an app token → account id
};

}  // namespace pellaro::sample
