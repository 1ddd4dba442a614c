#pragma once
// Confirming the stored session with the service, and signing out.
#include <optional>

#include "auth/profile.h"
#include "core/result.h"
#include "lib/context.h"

namespace pellaro {

// Asks the service whether the token is still accepted. Only a 401 ends the session (cleared,
// answered as nothing); a readable 2xx refreshes the cached profile and rewrites "profile.json";
// anything else, the network's failures included, keeps the cached profile unchanged.
Result<std::optional<Profile>> session_validate(const AppContext& context);

// Tells the service, as far as it can, that the token is no longer wanted, then clears the
// session. Never fails.
void sign_out(const AppContext& context);

}  // namespace pellaro
