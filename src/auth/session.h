#pragma once
// The stored session: the app token kept in the system keychain. Other subsystems read the token
// to sign their requests and clear the session when the service rejects it.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lib/context.h"

namespace pellaro {

// The token text, or `signed_out` "Sign in to continue." when no token is stored, or `keychain`
// "The system keychain is unavailable: …" when the keychain cannot be read.
Result<std::string> read_app_token(const AppContext& context);

// Removes the stored token and profile. Never fails: what cannot be removed is left behind.
void clear_session(const AppContext& context);

// Ends the session a refused request belonged to: `session_token` is the token stored when the
// request started (none when none could be read then). Clears like clear_session, unless the
// keychain now holds a readable token other than that one: a sign-in made while the request was
// under way stored it, and its session stays.
void clear_refused_session(const AppContext& context, std::optional<std::string_view> session_token);

// Held while a sign-in stores its token and profile and while a clear runs, so that a clear that
// first looks at the stored token removes the session it looked at and no other.
[[nodiscard]] std::unique_lock<std::mutex> hold_stored_session();

}  // namespace pellaro
