#pragma once
// The game_verify command: compares every file of an installed game with the catalogue's build
// and fetches again whatever is missing or different (the file-by-file engine in check-all mode).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace pellaro {

struct AppContext;
class Library;

struct VerifyResult {
  std::uint64_t checked = 0;   // files of the game in the build
  std::uint64_t repaired = 0;  // files fetched again
  bool operator==(const VerifyResult&) const = default;
};
PELLARO_JSON_RECORD(VerifyResult,
                    field("checked", &VerifyResult::checked),
                    field("repaired", &VerifyResult::repaired));

namespace verify_messages {
inline constexpr std::string_view not_available = "This game isn't available for your computer right now.";
inline constexpr std::string_view busy = "Wait for the download to finish.";
inline constexpr std::string_view unavailable =
    "This game's files can't be checked right now. Please try again later.";
}  // namespace verify_messages

// Failures: `not_available`, the records' errors, `not_installed`, `busy`, `verify_unavailable`
// for an archive that cannot be read file by file, and the engine's other errors. The staging
// folder is removed after `cancelled` and `corrupted` only.
Result<VerifyResult> game_verify(const AppContext& context, Library& library, const std::string& slug);

}  // namespace pellaro
