#pragma once
// The system keychain's generic-password items, as the session code needs them. Results are the
// keychain's status numbers with their macOS values on every build, so that callers judge one
// set of statuses whatever backend answers them.
#include <cstdint>
#include <string>
#include <string_view>

namespace pellaro::platform {

using KeychainStatus = std::int32_t;

namespace keychain_status {
inline constexpr KeychainStatus success = 0;
inline constexpr KeychainStatus user_canceled = -128;
inline constexpr KeychainStatus internal_component = -2070;
inline constexpr KeychainStatus not_available = -25291;   // no keychain service, or it is locked
inline constexpr KeychainStatus read_only = -25292;
inline constexpr KeychainStatus auth_failed = -25293;
inline constexpr KeychainStatus no_such_keychain = -25294;
inline constexpr KeychainStatus invalid_keychain = -25295;
inline constexpr KeychainStatus duplicate_item = -25299;
inline constexpr KeychainStatus item_not_found = -25300;
inline constexpr KeychainStatus interaction_not_allowed = -25308;
}  // namespace keychain_status

// The sentence that describes a status, in the keychain's own words.
std::string describe_keychain_status(KeychainStatus status);

struct KeychainLookup {
  KeychainStatus status = keychain_status::item_not_found;
  std::string data;  // the item's password bytes when status is success
};

// Items are told apart by (service, account). Every call is a blocking call that may be made
// from any thread.
class Keychain {
 public:
  virtual ~Keychain() = default;

  // Opens the user's default keychain; anything but success means no item can be used.
  virtual KeychainStatus open_default() = 0;
  virtual KeychainLookup find_generic_password(std::string_view service, std::string_view account) = 0;
  // duplicate_item when the item exists already.
  virtual KeychainStatus add_generic_password(std::string_view service, std::string_view account,
                                              std::string_view data) = 0;
  // Replaces the password of an existing item; item_not_found when there is none.
  virtual KeychainStatus change_generic_password(std::string_view service, std::string_view account,
                                                 std::string_view data) = 0;
  virtual KeychainStatus delete_generic_password(std::string_view service, std::string_view account) = 0;
  // The system's text of a status.
  virtual std::string status_message(KeychainStatus status) const {
    return describe_keychain_status(status);
  }
};

}  // namespace pellaro::platform
