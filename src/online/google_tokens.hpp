// The tokens of the two Google grants after a sign-in: reading them for the
// page, trading a refresh token for a new access token, and signing out.
#pragma once

#include <cstdint>
#include <string>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "online/google_store.hpp"

namespace arvelle {

struct GoogleTokens {
  std::string access_token;
  std::string refresh_token;
};
struct GoogleTokensByGrant {
  GoogleTokens youtube;
  GoogleTokens gemini;
};
OJson to_json(const GoogleTokensByGrant& tokens);

struct GoogleTokenRefreshResult {
  std::string access_token;
  std::uint64_t expires_at = 0;
};
OJson to_json(const GoogleTokenRefreshResult& result);

GoogleTokensByGrant get_google_tokens_from_keychain(const App& app);
Result<GoogleTokenRefreshResult> refresh_google_token(const App& app, GoogleGrant grant);
Status revoke_google_token(const App& app, GoogleGrant grant);

}  // namespace arvelle
