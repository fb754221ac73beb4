// Once per start the backend brings data of earlier versions into the
// current form: plaintext secrets of settings.json into the keyring, the AI
// key's old keyring account to the new one, and one shared Google sign-in
// into two grants. Nothing waits for it; problems go to standard error.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// The plaintext secrets that earlier versions kept in settings.json and that
// the migrations move into the keyring.
inline constexpr std::string_view kLegacyAiKeyMember = "cloud_enrichment_api_key";
inline constexpr std::string_view kLegacyAccessTokenMember = "google_access_token";
inline constexpr std::string_view kLegacyRefreshTokenMember = "google_refresh_token";

// The member's value when the document is an object and the member a
// non-empty string: what a migration moves.
std::optional<std::string> non_empty_string(const Json& document, std::string_view member);

// True while the document holds a plaintext secret that a migration has yet
// to move. A rewrite of the settings record alone would drop it, and with it
// the only copy of the secret.
bool holds_unmigrated_secrets(const Json& document);

// settings.json text as a generic document; nothing when it is not JSON or
// nests deeper than kMaxJsonDepth (`too_deep` then says so). Such a document
// is never rewritten: every settings reader refuses it anyway, and its
// pretty-printed form could be larger than the file by orders of magnitude.
std::optional<Json> parse_settings_document(std::string_view text, bool* too_deep = nullptr);

// The document of settings.json for a migration; nothing when the file cannot
// be read or parsed. A document beyond the nesting bound leaves one warning
// line naming the migration (`what`) that leaves the file as it is.
std::optional<Json> read_settings_document_for(const std::filesystem::path& path, std::string_view what);

// Rewrites settings.json as a generic document, keys the record does not
// know included: under the settings lock the file is read afresh, `change`
// edits it and says whether anything changed; only then is it written,
// pretty-printed with members in name order. A file that can no longer be
// read or parsed is left alone.
Status rewrite_settings_document(const std::filesystem::path& path, const std::function<bool(Json&)>& change);

}  // namespace arvelle
