/*
 * Implements Keychain over a std::map keyed by (service, account) pairs, with every public method
 * holding one mutex for its whole body. Before touching the items, each Keychain operation looks
 * in a second map for a status forced on it by force_status. put and data read and write the items
 * directly and ignore any forced status.
 */
#include "platform/keychain_memory.h"

namespace pellaro::platform {

namespace s = keychain_status;

// Answers the status forced on `operation`, or nothing; its callers hold mutex_ already, so it
// takes no lock of its own.
std::optional<KeychainStatus> MemoryKeychain::forced(Operation operation) const {
  auto found = forced_.find(operation);
  if (found == forced_.end()) return std::nullopt;
  return found->second;
}

KeychainStatus MemoryKeychain::open_default() {
  std::lock_guard lock(mutex_);
  // Nothing is opened in memory, so this answers success unless a test has forced another status.
  return forced(Operation::open_default).value_or(s::success);
}

KeychainLookup MemoryKeychain::find_generic_password(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  // A forced status wins before the items are looked at, and the lookup then carries no data.
  if (auto status = forced(Operation::find)) return {*status, {}};
  auto item = items_.find(Key(service, account));
  if (item == items_.end()) return {s::item_not_found, {}};
  return {s::success, item->second};
}

KeychainStatus MemoryKeychain::add_generic_password(std::string_view service, std::string_view account,
                                                    std::string_view data) {
  std::lock_guard lock(mutex_);
  if (auto status = forced(Operation::add)) return *status;
  // try_emplace leaves an existing item untouched, so adding the same (service, account) twice
  // keeps the first password and answers duplicate_item.
  auto [item, added] = items_.try_emplace(Key(service, account), data);
  return added ? s::success : s::duplicate_item;
}

KeychainStatus MemoryKeychain::change_generic_password(std::string_view service, std::string_view account,
                                                       std::string_view data) {
  std::lock_guard lock(mutex_);
  if (auto status = forced(Operation::change)) return *status;
  auto item = items_.find(Key(service, account));
  if (item == items_.end()) return s::item_not_found;
  item->second = data;
  return s::success;
}

KeychainStatus MemoryKeychain::delete_generic_password(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto status = forced(Operation::remove)) return *status;
  // erase gives the number removed, which for a map's unique keys is 0 or 1.
  return items_.erase(Key(service, account)) ? s::success : s::item_not_found;
}

// Passing nullopt removes the forced entry, so the operation works on the items again.
void MemoryKeychain::force_status(Operation operation, std::optional<KeychainStatus> status) {
  std::lock_guard lock(mutex_);
  if (status)
    forced_[operation] = *status;
  else
    forced_.erase(operation);
}

// Unlike add_generic_password, this overwrites an existing item.
void MemoryKeychain::put(std::string service, std::string account, std::string data) {
  std::lock_guard lock(mutex_);
  items_[Key(std::move(service), std::move(account))] = std::move(data);
}

// Ignores any forced status, so a test can check what an operation stored even while that
// operation is forced to fail.
std::optional<std::string> MemoryKeychain::data(const std::string& service,
                                                const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto item = items_.find(Key(service, account));
  if (item == items_.end()) return std::nullopt;
  return item->second;
}

}  // namespace pellaro::platform
