#pragma once
// The full download of a game build: the whole ZIP archive into the game's staging folder,
// resumed from the kept bytes when a matching partial download exists, paced by the shared
// throttle, steered by the job's pause and cancel, checked against the build's size and SHA-256,
// then handed to install_archive.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "games/catalogue.h"
#include "games/installed.h"
#include "core/sha256.h"

namespace pellaro {

struct AppContext;
struct GameJob;
class Throttle;

namespace download_messages {
inline constexpr std::string_view bad_build = "This build is misconfigured on Pellaro.";
inline constexpr std::string_view corrupted = "The download was damaged. Please try again.";
inline constexpr std::string_view not_allowed = "Not allowed to download this game.";
inline constexpr std::string_view rate_limited = "Too many downloads. Please try again in a while.";
inline constexpr std::string_view session_expired = "Your session has expired. Please sign in again.";
}  // namespace download_messages

// Downloads, verifies and installs the build. Runs for as long as the transfer takes; call it
// from a task. Pause and cancel are noticed within about a tenth of a second, also while the
// server sends nothing. Failures: `bad_build`, the path and record errors of the staging folder,
// `signed_out`/`keychain` (token), `network`, `bad_response`, `session_expired` (the stored
// session is cleared), `rate_limited`, `download_failed`, `io`, `cancelled`, `corrupted`, and
// whatever install_archive answers.
Result<InstalledGame> download_and_install(const AppContext& context, std::string_view slug, const Build& build,
                                           GameJob& job, Throttle& throttle);

// True without an expected value; otherwise the digest so far, as lower-case hex, equals the
// expected text trimmed of white space, ignoring ASCII case.
bool digest_matches(const std::optional<std::string>& expected, const Sha256& state);

// The tokens of a game archive's requests. `sent` goes with them, on the service's origin only;
// `session` is the token stored when they started, the session that their refusal ends.
struct ArchiveTokens {
  std::optional<std::string> sent;
  std::optional<std::string> session;
};

// On the service's origin the stored token is read (its failures are answered) and sent; off it
// the stored token is only noted, and none is noted when it cannot be read.
Result<ArchiveTokens> archive_tokens(const AppContext& context, std::string_view url);

// Ends the session that a refused archive request started in (ArchiveTokens::session) and
// answers `session_expired`.
AppError expire_session(const AppContext& context, const std::optional<std::string>& session_token);

}  // namespace pellaro
