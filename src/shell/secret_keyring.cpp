#include "shell/secret_keyring.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <utility>

#include "core/text.hpp"

namespace arvelle {
namespace {

constexpr std::string_view kLocked = "the keyring is locked";
constexpr std::string_view kNotStored = "the keyring did not store the item";
constexpr std::string_view kNoAnswer =
    "the keyring did not answer within {} ms (an unlock prompt may be waiting for an answer)";

// One schema for every item: service and account. Items are found by their
// attributes alone, whoever stored them.
const SecretSchema& item_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.tandrel.arvelle.Secret";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

std::chrono::milliseconds limit_from_environment(std::chrono::milliseconds fallback) {
  const char* value = std::getenv("ARVELLE_KEYRING_TIMEOUT_MS");
  if (!value || !*value) return fallback;
  char* end = nullptr;
  const long long ms = std::strtoll(value, &end, 10);
  if (*end != '\0' || ms <= 0) return fallback;
  return std::chrono::milliseconds(ms);
}

// Cancels the call's operations when the bound passes: a prompt that nobody
// answers (or a store that hangs) must not hold a worker thread forever.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, limit, [this] { return done_; })) {
        fired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// What one attempt of an operation gives: a value, or a failure that may be
// worth one more try on a fresh connection.
struct AttemptFailure {
  KeyringError error;
  bool retry = false;
};
template <class T>
using Attempt = std::expected<T, AttemptFailure>;

AttemptFailure from_gerror(GError* error) {
  AttemptFailure failure{{false, error->message ? error->message : "unknown keyring error"}, true};
  // A cancelled call was stopped by the watchdog; trying again cannot help.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) failure.retry = false;
  g_error_free(error);
  return failure;
}

class Attributes {
 public:
  Attributes(const std::string& service, std::string_view account) : account_(account) {
    table_ = secret_attributes_build(&item_schema(), "service", service.c_str(), "account", account_.c_str(), nullptr);
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  std::string account_;
  GHashTable* table_;
};

// A list of items that unrefs them all.
class ItemList {
 public:
  explicit ItemList(GList* items) : items_(items) {}
  ~ItemList() { g_list_free_full(items_, g_object_unref); }
  ItemList(ItemList&& other) noexcept : items_(std::exchange(other.items_, nullptr)) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ItemList& operator=(ItemList&&) = delete;
  GList* get() const { return items_; }

 private:
  GList* items_;
};

// Every item of the service and account in any collection, whoever stored
// it (the schema's name is not matched), unlocked where the keyring lets us.
Attempt<ItemList> matching_items(SecretService* service, GHashTable* attributes, GCancellable* cancellable,
                                 SecretSearchFlags extra = SECRET_SEARCH_NONE) {
  GError* error = nullptr;
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra);
  GList* items = secret_service_search_sync(service, &item_schema(), attributes, flags, cancellable, &error);
  if (error) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(from_gerror(error));
  }
  return ItemList(items);
}

// A lookup in a locked collection answers like a missing item; only the
// collection's state tells the two apart.
Attempt<bool> default_collection_locked(SecretService* service, GCancellable* cancellable) {
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error);
  if (error) return std::unexpected(from_gerror(error));
  if (!collection) return false;
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  return locked;
}

template <class T>
Attempt<T> absent_unless_locked(SecretService* service, GCancellable* cancellable) {
  auto locked = default_collection_locked(service, cancellable);
  if (!locked) return std::unexpected(locked.error());
  if (*locked) return std::unexpected(AttemptFailure{{false, std::string(kLocked)}, false});
  return std::unexpected(AttemptFailure{{true, "no such item in the keyring"}, false});
}

}  // namespace

SecretKeyring::SecretKeyring(std::string service, std::chrono::milliseconds call_limit)
    : service_(std::move(service)), call_limit_(limit_from_environment(call_limit)) {}

SecretKeyring::~SecretKeyring() {
  if (connection_) g_object_unref(connection_);
}

SecretService* SecretKeyring::connection(void* cancellable, std::string& error_text) {
  {
    std::lock_guard lock(mutex_);
    if (connection_) return static_cast<SecretService*>(g_object_ref(connection_));
  }
  GError* error = nullptr;
  SecretService* opened = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                   static_cast<GCancellable*>(cancellable), &error);
  if (!opened) {
    error_text = error && error->message ? error->message : "the Secret Service cannot be reached";
    if (error) g_error_free(error);
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  if (connection_) {
    // Another call connected meanwhile; share its connection.
    g_object_unref(opened);
    return static_cast<SecretService*>(g_object_ref(connection_));
  }
  connection_ = opened;
  return static_cast<SecretService*>(g_object_ref(connection_));
}

void SecretKeyring::drop_connection(SecretService* failed) {
  std::lock_guard lock(mutex_);
  if (connection_ == failed) {
    g_object_unref(connection_);
    connection_ = nullptr;
  }
}

// Runs one operation within the call limit. After a restart of the keyring
// daemon the old connection's session is gone and every call on it fails, so
// a failed attempt is tried once more on a new connection.
template <class T, class Op>
KeyringResult<T> SecretKeyring::call(Op&& op) {
  Watchdog watchdog(call_limit_);
  auto timed_out = [&] {
    return KeyringError{false, format_message(kNoAnswer, std::to_string(call_limit_.count()))};
  };
  for (int attempt = 0;; ++attempt) {
    std::string connect_error;
    SecretService* service = connection(watchdog.cancellable(), connect_error);
    if (!service) {
      if (watchdog.fired()) return std::unexpected(timed_out());
      return std::unexpected(KeyringError{false, connect_error});
    }
    Attempt<T> outcome = op(service, watchdog.cancellable());
    const bool again = !outcome && outcome.error().retry && attempt == 0 && !watchdog.fired();
    if (again) drop_connection(service);
    g_object_unref(service);
    if (again) continue;
    if (outcome) {
      if constexpr (std::is_void_v<T>)
        return {};
      else
        return std::move(*outcome);
    }
    if (watchdog.fired()) return std::unexpected(timed_out());
    return std::unexpected(outcome.error().error);
  }
}

KeyringResult<std::string> SecretKeyring::get(std::string_view account) {
  return call<std::string>([&](SecretService* service, GCancellable* cancellable) -> Attempt<std::string> {
    Attributes attributes(service_, account);
    auto items = matching_items(service, attributes.get(), cancellable, SECRET_SEARCH_LOAD_SECRETS);
    if (!items) return std::unexpected(items.error());
    if (!items->get()) return absent_unless_locked<std::string>(service, cancellable);
    std::optional<std::string> found;
    for (GList* it = items->get(); it && !found; it = it->next) {
      if (SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(it->data))) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        found.emplace(bytes, length);
        secret_value_unref(value);
      }
    }
    // Items that stayed locked (the unlock prompt was dismissed) hold no value.
    if (!found) return std::unexpected(AttemptFailure{{false, std::string(kLocked)}, false});
    return std::move(*found);
  });
}

// Another program may have stored an item under the same service and account
// with attributes of its own (another schema, or none). Reads and removals
// find such items too, so a write that left them beside its own would make
// later reads answer either value: the write replaces every item those two
// attributes find with one item of ours in the default collection.
KeyringResult<void> SecretKeyring::set(std::string_view account, std::string_view value) {
  return call<void>([&](SecretService* service, GCancellable* cancellable) -> Attempt<void> {
    Attributes attributes(service_, account);
    auto earlier = matching_items(service, attributes.get(), cancellable);
    if (!earlier) return std::unexpected(earlier.error());
    // An item that stayed locked could be neither replaced nor removed:
    // nothing is changed, so the previous value stays as it was.
    for (GList* it = earlier->get(); it; it = it->next) {
      if (secret_item_get_locked(static_cast<SecretItem*>(it->data)))
        return std::unexpected(AttemptFailure{{false, std::string(kLocked)}, false});
    }

    const std::string label = service_ + " (" + std::string(account) + ")";
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GError* error = nullptr;
    std::string stored_path;  // empty when the stored item cannot be among the earlier ones
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error);
    if (collection) {
      SecretItem* item = secret_item_create_sync(collection, &item_schema(), attributes.get(), label.c_str(), secret,
                                                 SECRET_ITEM_CREATE_REPLACE, cancellable, &error);
      if (item) {
        stored_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
        g_object_unref(item);
      }
      g_object_unref(collection);
      if (!item && !error) {
        secret_value_unref(secret);
        return std::unexpected(AttemptFailure{{false, std::string(kNotStored)}, false});
      }
    } else if (!error) {
      // No default collection yet: the store creates it, so none of the
      // earlier items can be the one it replaces.
      const gboolean stored = secret_service_store_sync(service, &item_schema(), attributes.get(),
                                                        SECRET_COLLECTION_DEFAULT, label.c_str(), secret, cancellable,
                                                        &error);
      if (!stored && !error) {
        secret_value_unref(secret);
        return std::unexpected(AttemptFailure{{false, std::string(kNotStored)}, false});
      }
    }
    secret_value_unref(secret);
    if (error) return std::unexpected(from_gerror(error));

    for (GList* it = earlier->get(); it; it = it->next) {
      auto* item = static_cast<SecretItem*>(it->data);
      if (stored_path == g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))) continue;
      if (!secret_item_delete_sync(item, cancellable, &error)) {
        if (error) return std::unexpected(from_gerror(error));
        return std::unexpected(AttemptFailure{{false, "the keyring did not remove an older item"}, true});
      }
    }
    return {};
  });
}

KeyringResult<void> SecretKeyring::remove(std::string_view account) {
  return call<void>([&](SecretService* service, GCancellable* cancellable) -> Attempt<void> {
    Attributes attributes(service_, account);
    GError* error = nullptr;
    const gboolean removed = secret_service_clear_sync(service, &item_schema(), attributes.get(), cancellable, &error);
    if (error) return std::unexpected(from_gerror(error));
    if (!removed) return absent_unless_locked<void>(service, cancellable);
    return {};
  });
}

}  // namespace arvelle
