#pragma once
// Progress of an install, update or verification as the interface sees it ("game-progress"), and
// the wait for a running game before its files are replaced (the job's own waits are in lib/job.h).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/result.h"
#include "lib/job.h"

namespace pellaro {

struct AppContext;

enum class GamePhase {
  checking,          // the file-by-file engine compares local files
  downloading,
  paused,
  verifying,         // after the last byte of a full download
  waiting_for_game,  // the game must close before its files are replaced
  installing,
};

// The phase's text on the wire: "checking", "downloading", … "installing".
std::string_view phase_text(GamePhase phase);

// The payload of "game-progress"; members in this order.
struct GameProgress {
  std::string slug;
  std::string phase;                   // a phase_text
  std::uint64_t downloaded = 0;        // bytes done in the current phase
  std::optional<std::uint64_t> total;  // bytes expected in it; null when unknown
  std::uint64_t bytes_per_second = 0;  // 0 when the phase has no transfer
  bool operator==(const GameProgress&) const = default;
};
PELLARO_JSON_RECORD(GameProgress,
                    field("slug", &GameProgress::slug),
                    field("phase", &GameProgress::phase),
                    field("downloaded", &GameProgress::downloaded),
                    field("total", &GameProgress::total),
                    field("bytes_per_second", &GameProgress::bytes_per_second));

inline constexpr std::string_view game_progress_event = "game-progress";

// Sends "game-progress" with the compact record to every window. Progress is advisory: it never
// fails, and a context without an event sink sends nothing.
void emit_game_progress(const AppContext& context, std::string_view slug, GamePhase phase,
                        std::uint64_t downloaded, std::optional<std::uint64_t> total,
                        std::uint64_t bytes_per_second);

// Period after which waiting for a running game looks again even without a wake-up.
inline constexpr std::chrono::milliseconds game_recheck_period{2000};

// Run before an installed game's files are replaced: returns once no process runs from
// `game_folder` (at once when the folder does not exist), leaving the job's `installing` true for
// the rest of the job, so that the game cannot be started meanwhile. While the game runs,
// `installing` is false between checks, and every pass sends "waiting_for_game" with
// downloaded = total = `count` before it sleeps until the job's wake-up or `recheck` passes.
// Fails with cancelled_error when the job is cancelled while the game runs, `internal` when the
// context has no process list.
Result<void> wait_until_game_closed(const AppContext& context, std::string_view slug, GameJob& job,
                                    const std::filesystem::path& game_folder, std::uint64_t count,
                                    std::chrono::milliseconds recheck = game_recheck_period);

}  // namespace pellaro
