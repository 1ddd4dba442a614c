#pragma once
// update_install: the launcher replaces itself by the version the last version check found.
#include <chrono>

#include "api/proxy.h"
#include "core/result.h"

namespace pellaro {

struct AppContext;

// Between the "restarting" event and the restart, so that the page can show it.
inline constexpr std::chrono::milliseconds restart_delay{600};

// Checks the pending update, downloads and verifies the installer into the work folder (found
// through `environment`), replaces the application bundle and restarts the launcher from it,
// which does not return. Returns on failure, and with success only when the context's process
// is a stand-in whose restart returns. Failures that the launcher cannot mend itself (not run
// from a bundle, run from the installer, no write access to its folder) open the installer for
// the user and answer `manual_update`.
Result<void> update_install(const AppContext& context, const api::EnvLookup& environment);

}  // namespace pellaro
