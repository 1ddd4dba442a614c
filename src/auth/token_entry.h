#pragma once
// The keychain item that holds the app token: service = the application identifier, account
// "app_token". Each operation opens the item afresh; no copy of the token is kept.
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/keychain.h"

namespace pellaro {

inline constexpr std::string_view app_token_account = "app_token";

// Why the keychain could not do what was asked.
struct KeychainFailure {
  enum class Kind { no_item, access, not_utf8, platform };
  Kind kind = Kind::platform;
  std::string description;  // the keychain access's text; empty for no_item
};

// The keychain's status turned into a failure (never called with success).
KeychainFailure keychain_failure(const platform::Keychain& keychain, platform::KeychainStatus status);

class AppTokenEntry {
 public:
  explicit AppTokenEntry(platform::Keychain& keychain) : keychain_(&keychain) {}

  // The stored token as text; a password that is not UTF-8 is a failure.
  Result<std::string, KeychainFailure> read() const;
  // Adds the item, or replaces the password of the one that is there.
  Result<void, KeychainFailure> set(std::string_view token) const;
  Result<void, KeychainFailure> remove() const;

 private:
  platform::Keychain* keychain_;
};

// Opens the user's default keychain for the item; `keychain` null counts as no keychain.
Result<AppTokenEntry, KeychainFailure> app_token_entry(platform::Keychain* keychain);

}  // namespace pellaro
