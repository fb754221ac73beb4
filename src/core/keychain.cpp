/*
 * Wraps the keyring that the shell registers as App state in KeychainEntry objects, and builds the
 * account-level read and write helpers on top of them. open checks that a keyring exists and that
 * the account name is not empty. get_password adds a UTF-8 check to the keyring's read.
 * try_read_keychain_secret turns absence into an empty string and any other failure into an error
 * naming the account, and read_keychain_secret turns that error into one stderr line and an empty
 * result. write_keychain_secret treats an empty value as removal.
 */
#include "core/keychain.hpp"

#include "core/stderr_line.hpp"
#include "core/text.hpp"

namespace arvelle {
namespace {

constexpr std::string_view kNoKeyring = "no credential store is available";
constexpr std::string_view kEmptyAccount = "the account name is empty";
constexpr std::string_view kNotUtf8 = "the stored value is not valid UTF-8";

constexpr std::string_view kEntryErrorLine = "Keychain entry error ({}): {}";
constexpr std::string_view kReadErrorLine = "Keychain read error ({}): {}";
constexpr std::string_view kWriteError = "Keychain error ({}): {}";
constexpr std::string_view kDeleteError = "Keychain delete error ({}): {}";

}  // namespace

Result<KeychainEntry> KeychainEntry::open(const App& app, std::string_view account) {
  Keyring* keyring = app.state<Keyring>();
  if (!keyring) return fail(std::string(kNoKeyring));
  if (account.empty()) return fail(std::string(kEmptyAccount));
  return KeychainEntry(*keyring, std::string(account));
}

KeyringResult<std::string> KeychainEntry::get_password() const {
  auto value = keyring_->get(account_);
  // A stored value that is not valid UTF-8 comes back with no_entry false, so every caller handles
  // it as a read failure and never as an absent item.
  if (value && !is_valid_utf8(*value)) return std::unexpected(KeyringError{false, std::string(kNotUtf8)});
  return value;
}

KeyringResult<void> KeychainEntry::set_password(std::string_view value) const { return keyring_->set(account_, value); }

KeyringResult<void> KeychainEntry::delete_password() const { return keyring_->remove(account_); }

Result<std::string> try_read_keychain_secret(const App& app, std::string_view account) {
  auto entry = KeychainEntry::open(app, account);
  if (!entry) return fail(format_message(kEntryErrorLine, account, entry.error()));
  auto value = entry->get_password();
  if (value) return std::move(*value);
  // Absence reads as the empty string, which matches write_keychain_secret: it removes the item
  // instead of storing an empty value.
  if (value.error().no_entry) return std::string();
  return fail(format_message(kReadErrorLine, account, value.error().text));
}

std::string read_keychain_secret(const App& app, std::string_view account) {
  auto value = try_read_keychain_secret(app, account);
  if (value) return std::move(*value);
  stderr_line(value.error());
  return {};
}

Status write_keychain_secret(const App& app, std::string_view account, std::string_view value) {
  auto entry = KeychainEntry::open(app, account);
  if (!entry) return fail(format_message(kWriteError, account, entry.error()));
  if (value.empty()) {
    auto removed = entry->delete_password();
    // Deleting an item that is already gone counts as success, so clearing an account twice gives
    // no error.
    if (!removed && !removed.error().no_entry) return fail(format_message(kDeleteError, account, removed.error().text));
    return {};
  }
  auto stored = entry->set_password(value);
  if (!stored) return fail(format_message(kWriteError, account, stored.error().text));
  return {};
}

}  // namespace arvelle
