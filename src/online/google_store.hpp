// What the Google sign-in, the token commands and the grant split share: the
// two grants, where each keeps its tokens (keyring) and facts (settings), the
// form encoding, the expiry rule and the store operations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"

namespace arvelle {

enum class GoogleGrant { YouTube, Gemini };

// "youtube" / "gemini", as the page sends and reads them.
std::string_view grant_name(GoogleGrant grant);
std::optional<GoogleGrant> parse_grant(std::string_view name);
// The argument check of the commands that take a `grant`.
std::optional<std::string> check_grant_argument(const Json& value);

std::string_view access_token_account(GoogleGrant grant);
std::string_view refresh_token_account(GoogleGrant grant);

// The grant's expiry time and e-mail keys of the settings record.
std::uint64_t& grant_expiry(AppSettings& settings, GoogleGrant grant);
std::string& grant_email(AppSettings& settings, GoogleGrant grant);

// Percent-encodes all but ASCII letters, digits and "-._~".
std::string urlencoding_encode(std::string_view text);

// Unix seconds at which an access token of `expires_in` seconds counts as
// expired: now + expires_in - 60, saturating, floored at 0.
std::uint64_t expiry_time_from(std::uint64_t expires_in);
std::uint64_t unix_now_seconds();

// Stores one grant's tokens in the keyring, then its expiry and e-mail (and,
// for YouTube with `raise_scope_version`, scope version 2) in the settings.
Status update_google_tokens_in_settings(const App& app, GoogleGrant grant, std::string_view access_token,
                                        std::string_view refresh_token, std::uint64_t expires_at,
                                        std::string_view email, bool raise_scope_version);

// Writes the gemini grant's two accounts: access token, then refresh token.
Status write_google_tokens_to_keychain(const App& app, std::string_view access_token,
                                       std::string_view refresh_token);

// Reads settings.json and rewrites it from `change` under the settings lock.
// The record is read afresh under the lock, so a concurrent save or another
// grant's store keeps its own keys. `change` gets the fresh record.
Status rewrite_settings(const App& app, const std::function<void(AppSettings&)>& change);

}  // namespace arvelle
