#pragma once
// The session found on this computer: "profile.json" together with a readable app token.
#include <optional>

#include "auth/profile.h"
#include "core/result.h"
#include "lib/context.h"

namespace pellaro {

// The stored profile; nothing when nobody is signed in. A profile whose token cannot be read is
// deleted (and answered as nothing). Never contacts the service.
Result<std::optional<Profile>> load_session(const AppContext& context);

// The `session_get` answer: the compact profile or null.
Result<std::string> session_get(const AppContext& context);

}  // namespace pellaro
