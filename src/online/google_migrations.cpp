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

constexpr std::string_view kAccessMember = "google_access_token";
constexpr std::string_view kRefreshMember = "google_refresh_token";

constexpr std::string_view kAccessWarning = "Warning: failed to migrate Google access token to keychain: {}";
constexpr std::string_view kRefreshWarning = "Warning: failed to migrate Google refresh token to keychain: {}";
constexpr std::string_view kRemoveWarning =
    "Warning: migrated Google tokens to keychain but failed to remove them from settings.json: {}";
constexpr std::string_view kCopyWarning = "Warning: failed to copy Google tokens to the Gemini grant: {}";
constexpr std::string_view kFlagWarning = "Warning: failed to record the Google grant split in settings.json: {}";

std::optional<std::string> non_empty_string(const Json& document, std::string_view member) {
  if (!document.is_object()) return std::nullopt;
  auto it = document.find(member);
  if (it == document.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Fills the account only while it is empty; false after a failed write.
bool move_token(const App& app, std::string_view account, const std::string& value, std::string_view warning) {
  if (!read_keychain_secret(app, account).empty()) return true;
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
  auto text = read_text_file(*path);
  if (!text) return;
  const Json document = Json::parse(*text, nullptr, false);
  if (document.is_discarded()) return;
  const auto access = non_empty_string(document, kAccessMember);
  const auto refresh = non_empty_string(document, kRefreshMember);
  if (!access && !refresh) return;

  if (access && !move_token(app, access_token_account(GoogleGrant::YouTube), *access, kAccessWarning)) return;
  if (refresh && !move_token(app, refresh_token_account(GoogleGrant::YouTube), *refresh, kRefreshWarning)) return;

  auto removed = rewrite_settings_document(*path, [](Json& current) {
    if (!current.is_object()) return false;
    const size_t erased = current.erase(kAccessMember) + current.erase(kRefreshMember);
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

  const std::string youtube_access = read_keychain_secret(app, access_token_account(GoogleGrant::YouTube));
  const std::string youtube_refresh = read_keychain_secret(app, refresh_token_account(GoogleGrant::YouTube));
  const std::string gemini_refresh = read_keychain_secret(app, refresh_token_account(GoogleGrant::Gemini));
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
