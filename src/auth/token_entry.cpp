/*
 * Connects the app-token keychain item to the platform keychain. app_token_entry opens the default
 * keychain and returns an AppTokenEntry, whose read, set and remove each name the item by the
 * build identifier and the "app_token" account. keychain_failure turns each non-success status
 * into one failure kind.
 */
#include "auth/token_entry.h"

#include "build_config.h"
#include "core/utf8.h"

namespace pellaro {

namespace {

namespace status = platform::keychain_status;

std::string_view item_service() { return build::identifier; }


}  // namespace

KeychainFailure keychain_failure(const platform::Keychain& keychain, platform::KeychainStatus code) {
  using Kind = KeychainFailure::Kind;
  switch (code) {
    // Gives no_item with an empty description; read_app_token turns this into signed_out.
    case status::item_not_found:
      return {Kind::no_item, {}};
    case status::not_available:
    // These four statuses count as access failures; any other status counts as a platform failure.
    case status::read_only:
    case status::no_such_keychain:
    case status::invalid_keychain:
      return {Kind::access, "Couldn't access platform secure storage: " + keychain.status_message(code)};
    default:
      return {Kind::platform, "Platform secure storage failure: " + keychain.status_message(code)};
  }
}

Result<std::string, KeychainFailure> AppTokenEntry::read() const {
  auto found = keychain_->find_generic_password(item_service(), app_token_account);
  if (found.status != status::success) return fail(keychain_failure(*keychain_, found.status));
  // The password bytes must be valid UTF-8 to be returned as the token.
  if (!is_valid_utf8(found.data))
    return fail(KeychainFailure{KeychainFailure::Kind::not_utf8, "Data is not UTF-8 encoded"});
  return std::move(found.data);
}

Result<void, KeychainFailure> AppTokenEntry::set(std::string_view token) const {
  auto added = keychain_->add_generic_password(item_service(), app_token_account, token);
  // Adding comes first; only an existing item makes set change its password instead.
  if (added == status::duplicate_item)
    added = keychain_->change_generic_password(item_service(), app_token_account, token);
  if (added != status::success) return fail(keychain_failure(*keychain_, added));
  return {};
}

Result<void, KeychainFailure> AppTokenEntry::remove() const {
  // Removing an item that is not there fails with no_item; clear_stores ignores the result.
  auto removed = keychain_->delete_generic_password(item_service(), app_token_account);
  if (removed != status::success) return fail(keychain_failure(*keychain_, removed));
  return {};
}

Result<AppTokenEntry, KeychainFailure> app_token_entry(platform::Keychain* keychain) {
  // A null keychain is described with the not_available status text.
  if (!keychain) {
    const std::string text = platform::describe_keychain_status(status::not_available);
    return fail(KeychainFailure{KeychainFailure::Kind::access,
                                "Couldn't access platform secure storage: " + text});
  }
  auto opened = keychain->open_default();
  if (opened != status::success) return fail(keychain_failure(*keychain, opened));
  return AppTokenEntry(*keychain);
}

}  // namespace pellaro
