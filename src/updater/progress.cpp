/*
 * Builds the update-progress payload from a phase and two byte counts and hands it to the
 * context's event sink. Any exception is swallowed, so reporting never interrupts the update.
 */
#include "updater/progress.h"

#include <exception>

#include "lib/context.h"
#include "platform/events.h"

namespace pellaro {

std::string_view update_phase_text(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::downloading: return "downloading";
    case UpdatePhase::verifying: return "verifying";
    case UpdatePhase::installing: return "installing";
    case UpdatePhase::restarting: return "restarting";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer.
  return "downloading";
}

void emit_update_progress(const AppContext& context, UpdatePhase phase, std::uint64_t downloaded,
                          std::uint64_t total) {
  if (!context.events) return;
  try {
    const UpdateProgress progress{std::string(update_phase_text(phase)), downloaded, total};
    context.events->emit(update_progress_event, json::write_compact(progress));
  } catch (const std::exception&) {
    // Advisory: a failure to build or send it (memory) is dropped.
  }
}

}  // namespace pellaro
