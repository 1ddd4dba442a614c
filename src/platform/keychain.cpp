/*
 * Turns a keychain status number into an English sentence for messages; each named status in
 * keychain_status has its own sentence, and any other number falls to a default that quotes it.
 */
#include "platform/keychain.h"

namespace pellaro::platform {

std::string describe_keychain_status(KeychainStatus status) {
  namespace s = keychain_status;
  switch (status) {
    case s::success: return "No error.";
    case s::user_canceled: return "The operation was cancelled by the user.";
    case s::internal_component: return "An internal component of the keychain failed.";
    case s::not_available: return "No keychain is available.";
    case s::read_only: return "The keychain cannot be modified.";
    case s::auth_failed: return "The keychain refused the request.";
    case s::no_such_keychain: return "The keychain does not exist.";
    case s::invalid_keychain: return "The keychain is not valid.";
    case s::duplicate_item: return "The item already exists in the keychain.";
    case s::item_not_found: return "The item could not be found in the keychain.";
    case s::interaction_not_allowed: return "The keychain may not ask the user now.";
    // An unlisted number is quoted as it stands, so a status of 7 gives "Unknown keychain status
    // 7.".
    default: return "Unknown keychain status " + std::to_string(status) + ".";
  }
}

}  // namespace pellaro::platform
