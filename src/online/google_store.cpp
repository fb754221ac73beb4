/*
 * Maps each grant to its keyring accounts and its settings fields, and does the writes that store,
 * copy or clear them. Token values go to the keyring. Expiry, e-mail and scope version go through
 * rewrite_settings, which reads the record again under the settings lock before applying a change.
 * update_google_tokens_in_settings stops on an unreadable settings file before it touches the
 * keyring, and it writes both tokens before the settings record.
 */
#include "online/google_store.hpp"

#include <chrono>
#include <limits>
#include <mutex>

#include "core/keychain.hpp"

namespace arvelle {

std::string_view grant_name(GoogleGrant grant) { return grant == GoogleGrant::YouTube ? "youtube" : "gemini"; }

std::optional<GoogleGrant> parse_grant(std::string_view name) {
  if (name == "youtube") return GoogleGrant::YouTube;
  if (name == "gemini") return GoogleGrant::Gemini;
  return std::nullopt;
}

// nullopt means the value is valid. A value that is not a string is shown through dump: the number
// 3 gives "unknown variant `3`", and the string "x" gives "unknown variant `x`".
std::optional<std::string> check_grant_argument(const Json& value) {
  if (value.is_string() && parse_grant(value.get_ref<const std::string&>())) return std::nullopt;
  const std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
  return "unknown variant `" + shown + "`, expected `youtube` or `gemini`";
}

std::string_view access_token_account(GoogleGrant grant) {
  return grant == GoogleGrant::YouTube ? "google_access_token" : "gemini_google_access_token";
}

std::string_view refresh_token_account(GoogleGrant grant) {
  return grant == GoogleGrant::YouTube ? "google_refresh_token" : "gemini_google_refresh_token";
}

// Returns a reference into the record, so a rewrite_settings change can assign through it.
std::uint64_t& grant_expiry(AppSettings& settings, GoogleGrant grant) {
  return grant == GoogleGrant::YouTube ? settings.youtube_token_expires_at : settings.gemini_token_expires_at;
}

std::string& grant_email(AppSettings& settings, GoogleGrant grant) {
  return grant == GoogleGrant::YouTube ? settings.youtube_user_email : settings.gemini_user_email;
}

std::string urlencoding_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high and low nibbles index the upper-case hex table: a space (0x20) gives "%20" and
      // '/' gives "%2F". Each byte of a multi-byte character is encoded on its own.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::uint64_t unix_now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before the epoch gives 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t expiry_time_from(std::uint64_t expires_in) {
  const std::uint64_t now = unix_now_seconds();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Example: now 1000 and expires_in 3600 give 4540. A sum that would overflow becomes the
  // maximum, and an end under 60 becomes 0, which means already expired.
  const std::uint64_t end = expires_in > max - now ? max : now + expires_in;
  return end < 60 ? 0 : end - 60;
}

Status rewrite_settings(const App& app, const std::function<void(AppSettings&)>& change) {
  auto path = settings_file_path(app);
  if (!path) return fail(path.error());
  // The lock is held through the read, the change and the write, so two rewrites cannot
  // interleave.
  std::lock_guard lock(settings_file_lock());
  auto settings = read_settings_or_default(app);
  if (!settings) return fail(settings.error());
  change(*settings);
  return write_settings(*path, *settings);
}

Status update_google_tokens_in_settings(const App& app, GoogleGrant grant, std::string_view access_token,
                                        std::string_view refresh_token, std::uint64_t expires_at,
                                        std::string_view email, bool raise_scope_version) {
  auto path = settings_file_path(app);
  if (!path) return fail(path.error());
  // An unreadable settings file stops the store before any token is written.
  if (auto settings = read_settings_or_default(app); !settings) return fail(settings.error());
  if (auto ok = write_keychain_secret(app, access_token_account(grant), access_token); !ok) return ok;
  if (auto ok = write_keychain_secret(app, refresh_token_account(grant), refresh_token); !ok) return ok;
  return rewrite_settings(app, [&](AppSettings& s) {
    grant_expiry(s, grant) = expires_at;
    grant_email(s, grant) = std::string(email);
    if (grant == GoogleGrant::YouTube && raise_scope_version) s.youtube_scope_version = 2;
  });
}

Status write_google_tokens_to_keychain(const App& app, std::string_view access_token,
                                       std::string_view refresh_token) {
  // Access token first. If that write fails, the refresh token is not written; if the refresh
  // write fails, the access token is already stored.
  if (auto ok = write_keychain_secret(app, access_token_account(GoogleGrant::Gemini), access_token); !ok) return ok;
  return write_keychain_secret(app, refresh_token_account(GoogleGrant::Gemini), refresh_token);
}

}  // namespace arvelle
