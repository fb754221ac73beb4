/*
 * Reads, refreshes and revokes the stored tokens of the two Google grants. A refresh posts the
 * stored refresh token to the token endpoint and saves the new access token through the shared
 * store routine, keeping the old refresh token when Google sends none. A revoke first decides
 * whether the token can be revoked at Google without signing the other grant out. It then blanks
 * both of the grant's keyring accounts and clears its facts in settings.
 */
#include "online/google_tokens.hpp"

#include "core/keychain.hpp"
#include "core/settings.hpp"
#include "online/endpoints.hpp"
#include "online/google_client.hpp"
#include "shell/http_client.hpp"

namespace arvelle {
namespace {

constexpr std::string_view kNoRefreshToken = "No refresh token available";

// These limits cap how long an unreachable revoke endpoint can delay sign-out.
constexpr std::chrono::seconds kRevokeConnectLimit{15};
constexpr std::chrono::seconds kRevokeTotalLimit{60};

GoogleGrant other_grant(GoogleGrant grant) {
  return grant == GoogleGrant::YouTube ? GoogleGrant::Gemini : GoogleGrant::YouTube;
}

OJson tokens_json(const GoogleTokens& tokens) {
  OJson out = OJson::object();
  out["access_token"] = tokens.access_token;
  out["refresh_token"] = tokens.refresh_token;
  return out;
}

}  // namespace

OJson to_json(const GoogleTokensByGrant& tokens) {
  OJson out = OJson::object();
  out["youtube"] = tokens_json(tokens.youtube);
  out["gemini"] = tokens_json(tokens.gemini);
  return out;
}

OJson to_json(const GoogleTokenRefreshResult& result) {
  OJson out = OJson::object();
  out["access_token"] = result.access_token;
  out["expires_at"] = result.expires_at;
  return out;
}

// Four separate reads; the result carries both grants whatever state each is in.
GoogleTokensByGrant get_google_tokens_from_keychain(const App& app) {
  GoogleTokensByGrant tokens;
  tokens.youtube.access_token = read_keychain_secret(app, access_token_account(GoogleGrant::YouTube));
  tokens.youtube.refresh_token = read_keychain_secret(app, refresh_token_account(GoogleGrant::YouTube));
  tokens.gemini.access_token = read_keychain_secret(app, access_token_account(GoogleGrant::Gemini));
  tokens.gemini.refresh_token = read_keychain_secret(app, refresh_token_account(GoogleGrant::Gemini));
  return tokens;
}

Result<GoogleTokenRefreshResult> refresh_google_token(const App& app, GoogleGrant grant) {
  auto settings = read_settings_or_default(app);
  if (!settings) return fail(settings.error());
  // update_google_tokens_in_settings always writes the e-mail, so the current value is read first
  // to keep it unchanged.
  const std::string email = grant_email(*settings, grant);

  const std::string stored_refresh = read_keychain_secret(app, refresh_token_account(grant));
  if (stored_refresh.empty()) return fail(std::string(kNoRefreshToken));
  auto client = google_client();
  if (!client) return fail(client.error());

  const std::string body = form_body({{"client_id", client->id},
                                      {"client_secret", client->secret},
                                      {"grant_type", "refresh_token"},
                                      {"refresh_token", stored_refresh}});
  auto reply = post_google_form(google_token_url(), body);
  if (!reply) return fail(reply.error());
  auto tokens = read_token_reply(*reply);
  if (!tokens) return fail(tokens.error());

  const std::uint64_t expires_at = expiry_time_from(tokens->expires_in);
  // When Google sends no new refresh token, the stored one is written back unchanged.
  const std::string refresh = tokens->refresh_token.value_or(stored_refresh);
  // false: a refresh leaves the YouTube scope version as it is.
  if (auto stored = update_google_tokens_in_settings(app, grant, tokens->access_token, refresh, expires_at, email,
                                                     false);
      !stored)
    return fail(stored.error());
  return GoogleTokenRefreshResult{tokens->access_token, expires_at};
}

Status revoke_google_token(const App& app, GoogleGrant grant) {
  if (auto path = settings_file_path(app); !path) return fail(path.error());
  auto settings = read_settings_or_default(app);
  if (!settings) return fail(settings.error());

  const std::string access = read_keychain_secret(app, access_token_account(grant));
  const std::string refresh = read_keychain_secret(app, refresh_token_account(grant));
  const std::string other_refresh = read_keychain_secret(app, refresh_token_account(other_grant(grant)));

  // After the grant split both grants can hold one sign-in's tokens:
  // revoking them at Google would sign the other grant out as well.
  const std::string& email = grant_email(*settings, grant);
  const std::string& other_email = grant_email(*settings, other_grant(grant));
  // Revoke when the other grant holds no refresh token, or when both e-mails are known and differ.
  // Otherwise the grants may share one sign-in and only local state is cleared. Example: youtube
  // a@x with gemini a@x skips the revoke; with gemini b@y it revokes.
  const bool revoke = other_refresh.empty() || (!email.empty() && !other_email.empty() && email != other_email);
  // The refresh token is preferred; the access token is used only when no refresh token is stored.
  const std::string& token = !refresh.empty() ? refresh : access;
  if (revoke && !token.empty()) {
    HttpRequest request;
    request.method = "POST";
    request.url = google_revoke_url();
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = "token=" + urlencoding_encode(token);
    request.connect_timeout = kRevokeConnectLimit;
    request.total_timeout = kRevokeTotalLimit;
    (void)http_send(request);  // signing out goes on whatever Google answers
  }

  // Blanking writes empty strings, in the order access, refresh, then settings; a failed write
  // returns before the settings are cleared.
  if (auto removed = write_keychain_secret(app, access_token_account(grant), ""); !removed) return removed;
  if (auto removed = write_keychain_secret(app, refresh_token_account(grant), ""); !removed) return removed;
  return rewrite_settings(app, [grant](AppSettings& s) {
    grant_expiry(s, grant) = 0;
    grant_email(s, grant).clear();
    // Only YouTube has a scope version, and sign-out resets it to 0.
    if (grant == GoogleGrant::YouTube) s.youtube_scope_version = 0;
  });
}

}  // namespace arvelle
