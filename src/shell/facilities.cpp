/*
 * Registers the opener, then a keyring under the keychain service name, in that order, on the app.
 */
#include "shell/facilities.hpp"

#include "core/keychain.hpp"
#include "shell/secret_keyring.hpp"
#include "shell/xdg_opener.hpp"

namespace arvelle {

void register_common_facilities(App& app) {
  app.manage<Opener>(std::make_shared<XdgOpener>());
  app.manage<Keyring>(std::make_shared<SecretKeyring>(std::string(kKeychainService)));
}

}  // namespace arvelle
