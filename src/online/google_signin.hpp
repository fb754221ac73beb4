// The Google sign-in of one grant: OAuth 2.0 for an installed application,
// the authorization-code grant with a PKCE challenge (S256) and a loopback
// redirect to a listener of our own on 127.0.0.1.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "online/google_store.hpp"

namespace arvelle {

struct GoogleOAuthResult {
  bool success = false;
  std::string email;
  std::optional<std::string> error;
};
OJson to_json(const GoogleOAuthResult& result);

struct OAuthCallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};

// Unpadded URL-safe Base64.
std::string base64url_encode(std::string_view bytes);
// 64 random bytes, encoded: 86 characters. Fails when the random source does.
Result<std::string> generate_pkce_verifier();
// SHA-256 of the verifier's characters, encoded: 43 characters.
std::string generate_pkce_challenge(std::string_view verifier);

std::string percent_decode(std::string_view text);
OAuthCallbackParams parse_oauth_callback(std::string_view request);

// The scope value asked for by a grant's sign-in.
std::string_view grant_scope(GoogleGrant grant);

struct GoogleCodeExchange {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 3600;
};
Result<GoogleCodeExchange> exchange_code_for_tokens(std::string_view code, std::string_view verifier,
                                                    std::string_view redirect_uri);
Result<std::string> fetch_user_email(std::string_view access_token);

// How long the sign-in waits for the browser's redirect; settable for tests
// through ARVELLE_OAUTH_CALLBACK_TIMEOUT_MS.
std::chrono::milliseconds oauth_callback_limit();

GoogleOAuthResult start_google_oauth(const App& app, GoogleGrant grant);

}  // namespace arvelle
