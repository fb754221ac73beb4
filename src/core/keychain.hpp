// Secrets in the user's login keyring: generic password items under the one
// service "com.tandrel.arvelle", one item per account. Secrets never go into
// the settings file or any other file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/result.hpp"

namespace arvelle {

inline constexpr std::string_view kKeychainService = "com.tandrel.arvelle";
inline constexpr std::string_view kAiProviderKeyAccount = "ai_provider_api_key";
// The same key under the account name of earlier versions; only the start-up
// migrations read it.
inline constexpr std::string_view kLegacyAiProviderKeyAccount = "cloud_enrichment_api_key";

// A failure of the credential store. A missing item is told apart from every
// other failure; `text` is the store's own wording and never holds a secret.
struct KeyringError {
  bool no_entry = false;
  std::string text;
};

template <class T>
using KeyringResult = std::expected<T, KeyringError>;

// The platform's credential store for one service (the shell registers it as
// managed state). Calls block, are safe from any thread, and always return
// within the store's own bound, also when nobody answers an unlock prompt.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // The item's value as stored (any bytes); no_entry when there is none.
  virtual KeyringResult<std::string> get(std::string_view account) = 0;
  // Creates the item or replaces its value.
  virtual KeyringResult<void> set(std::string_view account, std::string_view value) = 0;
  // Removes the item; no_entry when there was none.
  virtual KeyringResult<void> remove(std::string_view account) = 0;
};

// One item of the keyring, (service, account). Opening fails when the shell
// registered no keyring or the account is not a usable name.
class KeychainEntry {
 public:
  static Result<KeychainEntry> open(const App& app, std::string_view account);

  // The value; a value that is not UTF-8 is a read failure.
  KeyringResult<std::string> get_password() const;
  KeyringResult<void> set_password(std::string_view value) const;
  KeyringResult<void> delete_password() const;

 private:
  KeychainEntry(Keyring& keyring, std::string account) : keyring_(&keyring), account_(std::move(account)) {}
  Keyring* keyring_;
  std::string account_;
};

// The value of an account; the empty string when the item is absent or on any
// failure. Failures other than absence leave one line on standard error.
std::string read_keychain_secret(const App& app, std::string_view account);

// The value of an account, the empty string when the item is absent; any
// other failure (a locked keyring among them) is an error naming the account,
// for callers that must not take it for an empty account.
Result<std::string> try_read_keychain_secret(const App& app, std::string_view account);

// Stores a non-empty value; the empty value removes the item (an item already
// absent counts as removed).
Status write_keychain_secret(const App& app, std::string_view account, std::string_view value);

}  // namespace arvelle
