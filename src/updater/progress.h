#pragma once
// "update-progress": what the launcher's own update is doing, for the update screen.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace pellaro {

struct AppContext;

enum class UpdatePhase { downloading, verifying, installing, restarting };

// "downloading", "verifying", "installing", "restarting".
std::string_view update_phase_text(UpdatePhase phase);

// The event's payload; members in this order.
struct UpdateProgress {
  std::string phase;             // an update_phase_text
  std::uint64_t downloaded = 0;  // bytes received so far; the announced size once installing
  std::uint64_t total = 0;       // the installer's announced size
  bool operator==(const UpdateProgress&) const = default;
};
PELLARO_JSON_RECORD(UpdateProgress,
                    field("phase", &UpdateProgress::phase),
                    field("downloaded", &UpdateProgress::downloaded),
                    field("total", &UpdateProgress::total));

inline constexpr std::string_view update_progress_event = "update-progress";

// Sends "update-progress" to every window. Progress is advisory: it never fails, and a context
// without an event sink sends nothing.
void emit_update_progress(const AppContext& context, UpdatePhase phase, std::uint64_t downloaded,
                          std::uint64_t total);

}  // namespace pellaro
