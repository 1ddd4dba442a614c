/*
 * Backs the Keychain interface with the Secret Service on the D-Bus session bus through libsecret.
 * Each operation opens its own service session with open_service, searches items by the "service"
 * and "account" string attributes of one schema, and acts on the first match. GLib objects live in
 * unique_ptr handles that release them when they go out of scope. status_of maps GLib errors onto
 * the macOS status numbers, and every not_available answer leaves a thread-local reason that
 * status_message returns when the same thread asks right after.
 */
#include "platform/keychain_secret.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace pellaro::platform {

namespace {

namespace s = keychain_status;

// Owning handles for the GLib objects used here.
struct GObjectFree {
  // Drops the one reference this handle holds; whoever made the handle must have owned that
  // reference.
  void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectFree>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashTableFree {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableFree>;

struct ValueFree {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueFree>;

// The items found by a search; the list owns one reference to each item.
class ItemList {
 public:
  explicit ItemList(GList* items) : items_(items) {}
  ~ItemList() { g_list_free_full(items_, g_object_unref); }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  // An empty search result is a null GList, so this gives nullptr and callers read that as no
  // item.
  SecretItem* first() const { return items_ ? SECRET_ITEM(items_->data) : nullptr; }

 private:
  GList* items_;
};

// The schema is static, so the pointer stays valid across calls. With SECRET_SCHEMA_NONE, searches
// also match on the schema name, so only items stored under this schema are found. The null-named
// entry ends the attribute list.
const SecretSchema* generic_password_schema() {
  static const SecretSchema schema = {
      "com.pellaro.GenericPassword",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

AttributesPtr attributes_for(const std::string& service, const std::string& account) {
  // The table frees its keys and values with g_free, so it holds its own g_strdup copies and does
  // not depend on the std::strings it was made from.
  AttributesPtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attributes.get(), g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(attributes.get(), g_strdup("account"), g_strdup(account.c_str()));
  return attributes;
}

// What was missing when this thread's last call answered not_available. The status alone cannot
// tell a missing bus from a missing provider or a locked keyring; status_message, called by the
// same thread right after the failing call, reads it.
thread_local std::string unavailable_reason;

// Stores the reason, then answers not_available; status_of and open_service produce not_available
// only through here, so a reason is always set when that status is returned.
KeychainStatus unavailable(std::string reason) {
  unavailable_reason = std::move(reason);
  return s::not_available;
}

const char* const no_provider =
    "No Secret Service provider (such as gnome-keyring-daemon) is running on the D-Bus session bus.";
const char* const locked = "The keyring is locked.";

// Some failing calls may leave no GError; a placeholder then stands in for the missing message.
const char* message_of(const GError* error) { return error ? error->message : "no reason given"; }

std::string no_answer(const GError* error) {
  // For example, an error message "Timeout was reached" becomes "The Secret Service on the D-Bus
  // session bus cannot be reached: Timeout was reached.".
  return std::string("The Secret Service on the D-Bus session bus cannot be reached: ") + message_of(error) + ".";
}

// The session bus itself is missing; libsecret would only say that the service is unavailable.
std::string no_bus(const GError* error) {
  // An unset or empty variable gets its own sentence; otherwise the address is quoted with the bus
  // error.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return "No D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set.";
  return std::string("No D-Bus session bus at ") + address + ": " + message_of(error) + ".";
}

// Needs a non-null error. Errors in the libsecret, D-Bus and GIO domains are sorted by code, and
// anything not listed, including any other domain, becomes internal_component.
KeychainStatus status_of(const GError* error) {
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      // A locked keyring is reported as not_available, the same as a missing service, with its own
      // reason text.
      case SECRET_ERROR_IS_LOCKED: return unavailable(locked);
      case SECRET_ERROR_NO_SUCH_OBJECT: return s::no_such_keychain;
      case SECRET_ERROR_ALREADY_EXISTS: return s::duplicate_item;
      default: return s::internal_component;
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED: return s::auth_failed;
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      // Nobody owns the service name, or starting it on demand failed: the bus is there, but no
      // provider is.
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND: return unavailable(no_provider);
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT: return unavailable(no_answer(error));
      default: return s::internal_component;
    }
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      // A cancelled call is reported as the user cancelling.
      case G_IO_ERROR_CANCELLED: return s::user_canceled;
      case G_IO_ERROR_PERMISSION_DENIED: return s::auth_failed;
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_BROKEN_PIPE:
      case G_IO_ERROR_TIMED_OUT: return unavailable(no_answer(error));
      default: return s::internal_component;
    }
  }
  return s::internal_component;
}

// One connection to the service for the length of one operation.
struct Session {
  // service is null whenever status is not success.
  GObjectPtr<SecretService> service;
  KeychainStatus status = s::success;
};

Session open_service() {
  GError* raw_error = nullptr;
  // The bus first (the library keeps the connection, so the service below reuses it), so that
  // a missing bus is told apart from a bus on which nobody offers the service.
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  ErrorPtr error(raw_error);
  // Without a bus, the reason names DBUS_SESSION_BUS_ADDRESS and nothing further is tried.
  if (!bus) return {nullptr, unavailable(no_bus(error.get()))};
  // OPEN_SESSION makes a real call, so a missing service shows here rather than later.
  raw_error = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                    SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error);
  error.reset(raw_error);
  if (!service) {
    // Whatever keeps the service from opening, the keychain is not there for us.
    if (error && status_of(error.get()) == s::not_available) return {nullptr, s::not_available};
    return {nullptr, unavailable(std::string("The Secret Service could not be opened: ") +
                                 message_of(error.get()) + ".")};
  }
  // The service came back with a reference that this call owns; the handle releases it when the
  // Session ends.
  return {GObjectPtr<SecretService>(service), s::success};
}

struct Search {
  // items is null whenever status is not success.
  std::unique_ptr<ItemList> items;
  KeychainStatus status = s::success;
};

// Never unlocks: that would show a prompt, which a background task must not do.
Search search(SecretService* service, const std::string& name, const std::string& account,
              bool load_secrets) {
  // With load_secrets, the secrets come back with the search, so secret_item_get_secret can read
  // them without another call to the service.
  GError* raw_error = nullptr;
  auto attributes = attributes_for(name, account);
  GList* items = secret_service_search_sync(
      service, generic_password_schema(), attributes.get(),
      load_secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE, nullptr, &raw_error);
  ErrorPtr error(raw_error);
  // An empty result is not an error here: it comes back as success with an empty list, and callers
  // test first().
  if (error) return {nullptr, status_of(error.get())};
  return {std::make_unique<ItemList>(items), s::success};
}

// The service session and the item that matches service and account, kept alive together.
struct FoundItem {
  // The members are destroyed in reverse order, so the item list goes before the session. The item
  // is a borrowed pointer into the list and is valid only while this FoundItem lives.
  Session session;
  Search search;
  SecretItem* item = nullptr;
  KeychainStatus status = s::success;
};

FoundItem find_item(std::string_view service, std::string_view account, bool load_secrets) {
  FoundItem found{open_service(), {}, nullptr, s::success};
  if (found.session.status != s::success) {
    found.status = found.session.status;
    return found;
  }
  found.search = search(found.session.service.get(), std::string(service), std::string(account),
                        load_secrets);
  if (found.search.status != s::success) {
    found.status = found.search.status;
    return found;
  }
  // When several items match, the first one in the list is used.
  found.item = found.search.items->first();
  if (!found.item) found.status = s::item_not_found;
  return found;
}

ValuePtr text_value(std::string_view data) {
  // The length is passed explicitly, so bytes after a zero byte in the password are kept.
  return ValuePtr(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
}

}  // namespace

// Opens a session and drops it at once; only the status is kept.
KeychainStatus SecretServiceKeychain::open_default() { return open_service().status; }

std::string SecretServiceKeychain::status_message(KeychainStatus status) const {
  // The stored reason is used only for not_available and comes from this thread's most recent
  // not_available answer; without one, the general sentence is given.
  if (status == s::not_available && !unavailable_reason.empty()) return unavailable_reason;
  return describe_keychain_status(status);
}

KeychainLookup SecretServiceKeychain::find_generic_password(std::string_view service,
                                                           std::string_view account) {
  auto found = find_item(service, account, true);
  if (found.status != s::success) return {found.status, {}};
  SecretItem* item = found.item;
  // A locked item is reported as not_available with the locked reason, and nothing is unlocked.
  if (secret_item_get_locked(item)) return {unavailable(locked), {}};
  ValuePtr value(secret_item_get_secret(item));
  // Without a loaded secret, the lookup fails as internal_component rather than returning empty
  // data.
  if (!value) return {s::internal_component, {}};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // The length from the value builds the string, so zero bytes in the password survive.
  return {s::success, std::string(bytes, length)};
}

KeychainStatus SecretServiceKeychain::add_generic_password(std::string_view service,
                                                           std::string_view account,
                                                           std::string_view data) {
  // One session serves the duplicate search, the collection lookup and the store below.
  auto session = open_service();
  if (session.status != s::success) return session.status;
  const std::string name(service), user(account);
  // Storing replaces a matching item, so the duplicate check comes first.
  auto found = search(session.service.get(), name, user, false);
  if (found.status != s::success) return found.status;
  // Any existing match is reported as duplicate_item, and nothing is stored.
  if (found.items->first()) return s::duplicate_item;

  GError* raw_error = nullptr;
  // The default collection is found through its alias, without unlocking it.
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      session.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw_error));
  ErrorPtr error(raw_error);
  if (error) return status_of(error.get());
  // No collection and no error means no default collection exists.
  if (!collection) return s::no_such_keychain;
  // A locked default collection is reported before any attempt to store, with the locked reason.
  if (secret_collection_get_locked(collection.get())) return unavailable(locked);

  auto attributes = attributes_for(name, user);
  // For example, service "a" and account "b" give the label "a (b)".
  const std::string label = name + " (" + user + ")";
  auto value = text_value(data);
  gboolean stored = secret_service_store_sync(session.service.get(), generic_password_schema(),
                                              attributes.get(), SECRET_COLLECTION_DEFAULT,
                                              label.c_str(), value.get(), nullptr, &raw_error);
  error.reset(raw_error);
  // A failure with no GError still counts as internal_component.
  if (!stored) return error ? status_of(error.get()) : s::internal_component;
  return s::success;
}

KeychainStatus SecretServiceKeychain::change_generic_password(std::string_view service,
                                                              std::string_view account,
                                                              std::string_view data) {
  // Secrets are not loaded, because the item only needs a new value.
  auto found = find_item(service, account, false);
  if (found.status != s::success) return found.status;
  SecretItem* item = found.item;
  // A locked item is reported as not_available before any attempt to write.
  if (secret_item_get_locked(item)) return unavailable(locked);

  GError* raw_error = nullptr;
  auto value = text_value(data);
  // Only the secret is replaced; the item's attributes and label stay as they are.
  gboolean changed = secret_item_set_secret_sync(item, value.get(), nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (!changed) return error ? status_of(error.get()) : s::internal_component;
  return s::success;
}

KeychainStatus SecretServiceKeychain::delete_generic_password(std::string_view service,
                                                              std::string_view account) {
  // The first matching item is deleted, found the same way as for change; when nothing matches,
  // the answer is item_not_found.
  auto found = find_item(service, account, false);
  if (found.status != s::success) return found.status;
  SecretItem* item = found.item;

  GError* raw_error = nullptr;
  gboolean deleted = secret_item_delete_sync(item, nullptr, &raw_error);
  ErrorPtr error(raw_error);
  // Errors from the delete go through status_of like every other call, and a failure with no
  // GError counts as internal_component.
  if (!deleted) return error ? status_of(error.get()) : s::internal_component;
  return s::success;
}

}  // namespace pellaro::platform
