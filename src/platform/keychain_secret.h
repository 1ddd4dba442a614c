#pragma once
// The keychain on the Secret Service (libsecret): the desktop's secret store, reached over the
// session D-Bus (gnome-keyring, KeePassXC and others provide it). Items are stored with a schema
// of two string attributes, "service" and "account", in the store's default collection.
//
// How Secret Service outcomes become keychain statuses:
//   the service cannot be reached or opened (no session bus, nobody owns
//   the bus name, time-out, disconnect)                                     → not_available (-25291)
//   the item or the default collection is locked (never unlocked here:
//   unlocking would ask the user)                                           → not_available (-25291)
//   no default collection                                                   → no_such_keychain (-25294)
//   no matching item (find, change, delete)                                 → item_not_found (-25300)
//   an item exists already (add)                                            → duplicate_item (-25299)
//   the service refuses (access denied)                                     → auth_failed (-25293)
//   a prompt dismissed or the call cancelled                                → user_canceled (-128)
//   any other failure (protocol errors and the like)                        → internal_component (-2070)
// There is no fallback: when the Secret Service is unavailable nothing is stored anywhere else.
// The text of not_available says what was missing (the session bus, a provider on it, an
// unlocked keyring) for the calling thread's last call that answered it.
#include "platform/keychain.h"

namespace pellaro::platform {

class SecretServiceKeychain final : public Keychain {
 public:
  KeychainStatus open_default() override;
  KeychainLookup find_generic_password(std::string_view service, std::string_view account) override;
  KeychainStatus add_generic_password(std::string_view service, std::string_view account,
                                      std::string_view data) override;
  KeychainStatus change_generic_password(std::string_view service, std::string_view account,
                                         std::string_view data) override;
  KeychainStatus delete_generic_password(std::string_view service, std::string_view account) override;
  std::string status_message(KeychainStatus status) const override;
};

}  // namespace pellaro::platform
