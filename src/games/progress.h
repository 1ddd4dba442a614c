#pragma once
// Progress of an install, update or verification as the interface sees it ("game-progress"), the
// error of a cancelled job, and the two waits that honour a job's flags.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/result.h"
#include "games/job.h"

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

// `cancelled` "Download cancelled."
AppError cancelled_error();

// Periods after which a wait looks at the job again even without a wake-up.
inline constexpr std::chrono::milliseconds pause_recheck_period{500};
inline constexpr std::chrono::milliseconds game_recheck_period{2000};

// Returns when the job is not paused, or with cancelled_error when it is cancelled (cancel wins
// over pause). While paused it sleeps until the job's wake-up or `recheck` passes, then looks
// again.
Result<void> wait_while_paused(const GameJob& job, std::chrono::milliseconds recheck = pause_recheck_period);

// Run before an installed game's files are replaced: returns once no process runs from
// `game_folder` (at once when the folder does not exist), leaving the job's `installing` true for
// the rest of the job, so that the game cannot be started meanwhile. While the game runs,
// `installing` is false between checks, and every pass sends "waiting_for_game" with
// downloaded = total = `count` before it sleeps until the job's wake-up or `recheck` passes.
// Fails with cancelled_error when the job is cancelled while the game runs.
Result<void> wait_until_game_closed(const AppContext& context, std::string_view slug, GameJob& job,
                                    const std::filesystem::path& game_folder, std::uint64_t count,
                                    std::chrono::milliseconds recheck = game_recheck_period);

}  // namespace pellaro
