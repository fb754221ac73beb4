/*
 * Moves secrets out of settings.json into the keychain at start-up, and reads and rewrites
 * settings documents for that work. start_startup_migrations hands run_startup_migrations to the
 * shared blocking pool, which runs four migrations in a fixed order. Settings text is checked for
 * nesting depth before nlohmann parses it. A rewrite holds settings_file_lock while it re-reads
 * the file, applies a change and replaces the file atomically. Each secret is stored in the
 * keychain before it is removed from its old place, so a failure part way leaves a copy behind
 * rather than losing it.
 */
#include "core/migrations.hpp"

#include <exception>
#include <mutex>

#include "core/blocking_pool.hpp"
#include "core/dispatch.hpp"
#include "core/file_io.hpp"
#include "core/keychain.hpp"
#include "core/settings.hpp"
#include "core/stderr_line.hpp"
#include "core/text.hpp"
#include "online/google_migrations.hpp"

namespace arvelle {
namespace {

constexpr std::string_view kEntryWarning = "Warning: failed to create keychain entry: {}";
constexpr std::string_view kStoreWarning = "Warning: failed to migrate API key to keychain: {}";
constexpr std::string_view kRemoveWarning =
    "Warning: migrated API key to keychain but failed to remove it from settings.json: {}";
constexpr std::string_view kTooDeepWarning =
    "Warning: settings.json nests deeper than {} levels; the {} leaves it as it is";
constexpr std::string_view kJobFailedLine = "failed to migrate secrets to keychain during startup: {}";

}  // namespace

// Yields only a non-empty string: a document that is not an object, or a member that is missing,
// not a string or "" (as in {"k":""}), all give nothing.
std::optional<std::string> non_empty_string(const Json& document, std::string_view member) {
  if (!document.is_object()) return std::nullopt;
  auto it = document.find(member);
  if (it == document.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool holds_unmigrated_secrets(const Json& document) {
  for (auto member : {kLegacyAiKeyMember, kLegacyAccessTokenMember, kLegacyRefreshTokenMember}) {
    if (non_empty_string(document, member)) return true;
  }
  return false;
}

std::optional<Json> parse_settings_document(std::string_view text, bool* too_deep) {
  // The depth check comes first, so nlohmann's recursive parser never sees text nested deeper than
  // kMaxJsonDepth. too_deep tells that refusal apart from plain invalid JSON, since both give
  // nothing.
  const bool deep = json_nesting_exceeds(text);
  if (too_deep) *too_deep = deep;
  if (deep) return std::nullopt;
  Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

std::optional<Json> read_settings_document_for(const std::filesystem::path& path, std::string_view what) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  bool too_deep = false;
  auto document = parse_settings_document(*text, &too_deep);
  if (too_deep) stderr_line(format_message(kTooDeepWarning, std::to_string(kMaxJsonDepth), what));
  return document;
}

Status rewrite_settings_document(const std::filesystem::path& path, const std::function<bool(Json&)>& change) {
  std::lock_guard lock(settings_file_lock());
  auto text = read_text_file(path);
  // An unreadable file, invalid JSON, or a change that returns false all end in success with no
  // write.
  if (!text) return {};
  bool too_deep = false;
  auto document = parse_settings_document(*text, &too_deep);
  // Unlike a read, which only warns, a rewrite reports too-deep nesting as an error.
  if (too_deep) return fail(nesting_too_deep_message());
  if (!document || !change(*document)) return {};
  std::string serialised;
  try {
    // dump with its default error handler throws on invalid UTF-8 in a string; in that case the
    // file is left untouched and the call still reports success.
    serialised = document->dump(2);
  } catch (const std::exception&) {
    return {};
  }
  // Written like every settings write: a crash mid-write must not leave a
  // truncated file.
  return replace_file_atomically(path, serialised);
}

void migrate_api_key_to_keychain(const App& app) {
  auto path = settings_file_path(app);
  if (!path) return;
  const auto document = read_settings_document_for(*path, "API key migration");
  if (!document) return;
  const auto key = non_empty_string(*document, kLegacyAiKeyMember);
  if (!key) return;

  auto entry = KeychainEntry::open(app, kAiProviderKeyAccount);
  if (!entry) {
    stderr_line(format_message(kEntryWarning, entry.error()));
    return;
  }
  // The key goes into the keychain before the settings member is dropped, so a failed store leaves
  // it in the file to be tried at the next start.
  if (auto stored = entry->set_password(*key); !stored) {
    stderr_line(format_message(kStoreWarning, stored.error().text));
    return;
  }
  // The file is read again under the lock: a save that ran meanwhile has
  // already dropped the member, and its keys must not be undone.
  auto removed = rewrite_settings_document(*path, [&](Json& current) {
    if (!current.is_object()) return false;
    auto it = current.find(kLegacyAiKeyMember);
    // The member is erased only while it still holds the value just stored; if it is missing or
    // different, the change returns false and nothing is written.
    if (it == current.end() || *it != *key) return false;
    current.erase(it);
    return true;
  });
  // Only a warning, because the key is already in the keychain; the file still holds it, so the
  // next start finds it and stores it again.
  if (!removed) stderr_line(format_message(kRemoveWarning, removed.error()));
}

void migrate_keychain_api_key_account(const App& app) {
  auto current = KeychainEntry::open(app, kAiProviderKeyAccount);
  if (!current) return;
  // Any readable value, an empty one included, means the new account is in use.
  if (current->get_password()) return;
  auto legacy = KeychainEntry::open(app, kLegacyAiProviderKeyAccount);
  if (!legacy) return;
  auto key = legacy->get_password();
  // An unreadable or empty legacy item leaves nothing to move.
  if (!key || key->empty()) return;
  // The legacy item is deleted only after the new account holds the value. A failed delete is
  // ignored and leaves a copy under the old name.
  if (!current->set_password(*key)) return;
  (void)legacy->delete_password();
}

void run_startup_migrations(App& app) {
  // Order matters here: once migrate_api_key_to_keychain has stored a key under the new account,
  // the account rename finds that account readable and leaves any legacy item as it is.
  migrate_api_key_to_keychain(app);
  migrate_keychain_api_key_account(app);
  migrate_google_tokens_to_keychain(app);
  split_google_grants(app);
}

void start_startup_migrations(App& app) {
  // app is captured by reference, so it must outlive the job. An exception from one migration
  // skips those after it and ends up as a single stderr line instead of leaving the pool task.
  BlockingPool::shared().submit([&app] {
    try {
      run_startup_migrations(app);
    } catch (...) {
      stderr_line(format_message(kJobFailedLine, describe_task_failure(std::current_exception())));
    }
  });
}

}  // namespace arvelle
