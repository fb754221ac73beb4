// Google sign-ins of earlier versions brought into the two-grant layout;
// steps 3 and 4 of the start-up migrations.
#pragma once

#include "core/app.hpp"

namespace arvelle {

// Plaintext tokens of one earlier sign-in move from settings.json into the
// keyring (a token already in the keyring is kept) and leave the file.
void migrate_google_tokens_to_keychain(const App& app);

// Once per installation the YouTube grant's tokens, expiry and e-mail are
// copied to the gemini grant, and google_grants_split is set.
void split_google_grants(const App& app);

}  // namespace arvelle
