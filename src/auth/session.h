#pragma once
// The stored session: the app token kept in the system keychain. Other subsystems read the token
// to sign their requests and clear the session when the service rejects it.
#include <string>

#include "core/result.h"
#include "lib/context.h"

namespace pellaro {

// The token text, or `signed_out` "Sign in to continue." when no token is stored, or `keychain`
// "The system keychain is unavailable: …" when the keychain cannot be read.
Result<std::string> read_app_token(const AppContext& context);

// Removes the stored token and profile. Never fails: what cannot be removed is left behind.
void clear_session(const AppContext& context);

}  // namespace pellaro
