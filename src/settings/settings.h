#pragma once
// The one user setting, the download limit, kept in "settings.json" in the application-data
// folder. The file is read and written on the main thread only, so it needs no lock.
#include <cstdint>
#include <filesystem>

#include "core/json.h"
#include "core/result.h"
#include "platform/paths.h"
#include "throttle/throttle.h"

namespace pellaro {

struct Settings {
  // Megabits per second; 0 means unlimited.
  std::uint32_t download_limit_mbps = 0;
  bool operator==(const Settings&) const = default;
};
PELLARO_JSON_RECORD(Settings, defaulted("download_limit_mbps", &Settings::download_limit_mbps));

inline constexpr std::uint32_t max_download_limit_mbps = 10000;

// The application-data folder joined with "settings.json", or `internal` with the resolver's text.
Result<std::filesystem::path> settings_path(const platform::DataDirResolver& data_dir);

// The saved settings; a missing, unreadable or damaged file reads as 0. Never fails, and applies
// no upper bound (a file holding 50000 gives 50000).
Settings load_settings(const platform::DataDirResolver& data_dir);

// The `settings_get` command: what the file says, not necessarily the limit in force.
Settings settings_get(const platform::DataDirResolver& data_dir);

// The `settings_set_download_limit` command. Refuses more than 10000 with `invalid`; otherwise
// writes the file and only then hands the limit to `throttle`. Any failure leaves the limit in
// force as it was.
Result<Settings> settings_set_download_limit(const platform::DataDirResolver& data_dir,
                                             Throttle& throttle, std::uint32_t mbps);

// Start-up: puts the saved limit (0 when there is none) in force.
void apply_saved_limit(const platform::DataDirResolver& data_dir, Throttle& throttle);

}  // namespace pellaro
