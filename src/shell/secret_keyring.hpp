// The keyring through the freedesktop Secret Service (gnome-keyring, KWallet)
// and libsecret. Items carry the attributes service and account and live in
// the default collection.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "core/keychain.hpp"

typedef struct _SecretService SecretService;

namespace arvelle {

class SecretKeyring : public Keyring {
 public:
  // Long enough for a person to answer an unlock prompt on a desktop.
  static constexpr std::chrono::milliseconds kDefaultCallLimit{60'000};

  // `call_limit` bounds every call, connection and retry included; the
  // environment's ARVELLE_KEYRING_TIMEOUT_MS (milliseconds) overrides it.
  explicit SecretKeyring(std::string service, std::chrono::milliseconds call_limit = kDefaultCallLimit);
  ~SecretKeyring() override;
  SecretKeyring(const SecretKeyring&) = delete;
  SecretKeyring& operator=(const SecretKeyring&) = delete;

  KeyringResult<std::string> get(std::string_view account) override;
  KeyringResult<void> set(std::string_view account, std::string_view value) override;
  KeyringResult<void> remove(std::string_view account) override;

 private:
  template <class T, class Op>
  KeyringResult<T> call(Op&& op);
  SecretService* connection(void* cancellable, std::string& error);
  void drop_connection(SecretService* failed);

  std::string service_;
  std::chrono::milliseconds call_limit_;
  std::mutex mutex_;
  SecretService* connection_ = nullptr;
};

}  // namespace arvelle
