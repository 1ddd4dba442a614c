#pragma once
// A keychain held in memory: items live as long as the object. Tests and developer tools use it;
// a test can make any operation answer a status of its choice.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain.h"

namespace pellaro::platform {

class MemoryKeychain final : public Keychain {
 public:
  enum class Operation { open_default, find, add, change, remove };

  KeychainStatus open_default() override;
  KeychainLookup find_generic_password(std::string_view service, std::string_view account) override;
  KeychainStatus add_generic_password(std::string_view service, std::string_view account,
                                      std::string_view data) override;
  KeychainStatus change_generic_password(std::string_view service, std::string_view account,
                                         std::string_view data) override;
  KeychainStatus delete_generic_password(std::string_view service, std::string_view account) override;

  // From now on `operation` answers `status` without touching the items; clear with nullopt.
  void force_status(Operation operation, std::optional<KeychainStatus> status);

  // Direct access for tests, bypassing forced statuses.
  void put(std::string service, std::string account, std::string data);
  std::optional<std::string> data(const std::string& service, const std::string& account) const;

 private:
  using Key = std::pair<std::string, std::string>;
  std::optional<KeychainStatus> forced(Operation operation) const;

  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  std::map<Operation, KeychainStatus> forced_;
};

}  // namespace pellaro::platform
