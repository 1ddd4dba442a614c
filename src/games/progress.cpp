#include "games/progress.h"

#include <sys/stat.h>

#include <exception>

#include "games/launch.h"
#include "lib/context.h"
#include "platform/events.h"

namespace pellaro {

std::string_view phase_text(GamePhase phase) {
  switch (phase) {
    case GamePhase::checking: return "checking";
    case GamePhase::downloading: return "downloading";
    case GamePhase::paused: return "paused";
    case GamePhase::verifying: return "verifying";
    case GamePhase::waiting_for_game: return "waiting_for_game";
    case GamePhase::installing: return "installing";
  }
  return "checking";  // not reached: every phase is named above
}

void emit_game_progress(const AppContext& context, std::string_view slug, GamePhase phase,
                        std::uint64_t downloaded, std::optional<std::uint64_t> total,
                        std::uint64_t bytes_per_second) {
  if (!context.events) return;
  try {
    const GameProgress progress{std::string(slug), std::string(phase_text(phase)), downloaded, total,
                                bytes_per_second};
    context.events->emit(game_progress_event, json::write_compact(progress));
  } catch (const std::exception&) {
    // Progress is advisory: a failure to build or send it (memory) is dropped.
  }
}

// The wake-up ticket is taken before the flags are read, so that a wake-up that comes between
// the look and the sleep ends the sleep at once instead of being missed.
Result<void> wait_until_game_closed(const AppContext& context, std::string_view slug, GameJob& job,
                                    const std::filesystem::path& game_folder, std::uint64_t count,
                                    std::chrono::milliseconds recheck) {
  for (;;) {
    const auto ticket = job.notify.ticket();
    // Set before the check, so that a launch between the check and the file work is refused.
    job.installing.store(true, std::memory_order_relaxed);
    struct stat info {};
    if (::stat(game_folder.c_str(), &info) != 0) return {};  // never installed: nothing can run
    auto running = is_game_running(context, game_folder);
    if (!running) return fail(std::move(running).error());
    if (!*running) return {};
    job.installing.store(false, std::memory_order_relaxed);
    emit_game_progress(context, slug, GamePhase::waiting_for_game, count, count, 0);
    if (job.is_cancelled()) return fail(cancelled_error());
    job.notify.wait_for_wake(ticket, recheck);
  }
}

}  // namespace pellaro
