#include "online/google_migrations.hpp"

#include "core/file_io.hpp"
#include "core/keychain.hpp"
#include "core/migrations.hpp"
#include "core/settings.hpp"
#include "core/stderr_line.hpp"
#include "core/text.hpp"
#include "online/google_store.hpp"

namespace arvelle {
namespace {

constexpr std::string_view kAccessWarning = "Warning: failed to migrate Google access token to keychain: {}";
constexpr std::string_view kRefreshWarning = "Warning: failed to migrate Google refresh token to keychain: {}";
constexpr std::string_view kRemoveWarning =
    "Warning: migrated Google tokens to keychain but failed to remove them from settings.json: {}";
constexpr std::string_view kCopyWarning = "Warning: failed to copy Google tokens to the Gemini grant: {}";
constexpr std::string_view kFlagWarning = "Warning: failed to record the Google grant split in settings.json: {}";

// Fills the account only while it is empty; false after a failed write. An
// account that cannot be read is not taken as empty: its token may be the
// newer one, and a locked keyring would refuse the write anyway.
bool move_token(const App& app, std::string_view account, const std::string& value, std::string_view warning) {
  auto current = try_read_keychain_secret(app, account);
  if (!current) {
    stderr_line(format_message(warning, current.error()));
    return false;
  }
  if (!current->empty()) return true;
  if (auto written = write_keychain_secret(app, account, value); !written) {
    stderr_line(format_message(warning, written.error()));
    return false;
  }
  return true;
}

}  // namespace

void migrate_google_tokens_to_keychain(const App& app) {
  auto path = settings_file_path(app);
  if (!path) return;
  const auto document = read_settings_document_for(*path, "Google token migration");
  if (!document) return;
  const auto access = non_empty_string(*document, kLegacyAccessTokenMember);
  const auto refresh = non_empty_string(*document, kLegacyRefreshTokenMember);
  if (!access && !refresh) return;

  if (access && !move_token(app, access_token_account(GoogleGrant::YouTube), *access, kAccessWarning)) return;
  if (refresh && !move_token(app, refresh_token_account(GoogleGrant::YouTube), *refresh, kRefreshWarning)) return;

  auto removed = rewrite_settings_document(*path, [](Json& current) {
    if (!current.is_object()) return false;
    const size_t erased = current.erase(kLegacyAccessTokenMember) + current.erase(kLegacyRefreshTokenMember);
    return erased > 0;
  });
  if (!removed) stderr_line(format_message(kRemoveWarning, removed.error()));
}

void split_google_grants(const App& app) {
  auto path = settings_file_path(app);
  if (!path) return;
  auto text = read_text_file(*path);
  if (!text) return;
  auto settings = parse_settings_text(*text);
  if (!settings || settings->google_grants_split) return;
  // The split rewrites the file from the record alone. While a plaintext
  // secret is still waiting for its move (the keyring was locked or refused
  // it), that rewrite would drop the secret's only copy, and the sign-in with
  // it; the split waits for a start at which the moves have been done.
  if (auto document = parse_settings_document(*text); !document || holds_unmigrated_secrets(*document)) return;

  // A token that cannot be read is not an absent one: copying nothing and
  // recording the split would leave the gemini grant signed out for good.
  std::string tokens[3];
  const std::string_view accounts[3] = {access_token_account(GoogleGrant::YouTube),
                                        refresh_token_account(GoogleGrant::YouTube),
                                        refresh_token_account(GoogleGrant::Gemini)};
  for (size_t i = 0; i < 3; ++i) {
    auto value = try_read_keychain_secret(app, accounts[i]);
    if (!value) {
      stderr_line(format_message(kCopyWarning, value.error()));
      return;
    }
    tokens[i] = std::move(*value);
  }
  const auto& [youtube_access, youtube_refresh, gemini_refresh] = tokens;
  const bool copy = !youtube_refresh.empty() && gemini_refresh.empty();
  if (copy) {
    if (auto written = write_google_tokens_to_keychain(app, youtube_access, youtube_refresh); !written) {
      stderr_line(format_message(kCopyWarning, written.error()));
      return;
    }
  }
  // Under the settings lock the record is read afresh, so a sign-in or save
  // that ran meanwhile keeps its values; the copied facts are those that
  // belonged to the tokens just copied.
  auto recorded = rewrite_settings(app, [&](AppSettings& current) {
    if (copy) {
      current.gemini_token_expires_at = settings->youtube_token_expires_at;
      current.gemini_user_email = settings->youtube_user_email;
    }
    current.google_grants_split = true;
  });
  if (!recorded) stderr_line(format_message(kFlagWarning, recorded.error()));
}

}  // namespace arvelle
