// Once per start the backend brings data of earlier versions into the
// current form: plaintext secrets of settings.json into the keyring, the AI
// key's old keyring account to the new one, and one shared Google sign-in
// into two grants. Nothing waits for it; problems go to standard error.
#pragma once

#include <filesystem>
#include <functional>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace arvelle {

// The four steps in order, each regardless of how the one before ended.
void run_startup_migrations(App& app);

// Starts run_startup_migrations as one job of the blocking pool and lets go
// of it. A job that fails as a whole leaves one line on standard error.
void start_startup_migrations(App& app);

// Step 1: the plaintext AI key of settings.json goes into the keyring.
void migrate_api_key_to_keychain(const App& app);
// Step 2: the AI key under the old keyring account moves to the new one.
void migrate_keychain_api_key_account(const App& app);

// Rewrites settings.json as a generic document, keys the record does not
// know included: under the settings lock the file is read afresh, `change`
// edits it and says whether anything changed; only then is it written,
// pretty-printed with members in name order. A file that can no longer be
// read or parsed is left alone.
Status rewrite_settings_document(const std::filesystem::path& path, const std::function<bool(Json&)>& change);

}  // namespace arvelle
