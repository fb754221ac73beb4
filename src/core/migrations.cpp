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

constexpr std::string_view kLegacyKeyMember = "cloud_enrichment_api_key";

constexpr std::string_view kEntryWarning = "Warning: failed to create keychain entry: {}";
constexpr std::string_view kStoreWarning = "Warning: failed to migrate API key to keychain: {}";
constexpr std::string_view kRemoveWarning =
    "Warning: migrated API key to keychain but failed to remove it from settings.json: {}";
constexpr std::string_view kJobFailedLine = "failed to migrate secrets to keychain during startup: {}";

}  // namespace

Status rewrite_settings_document(const std::filesystem::path& path, const std::function<bool(Json&)>& change) {
  std::lock_guard lock(settings_file_lock());
  auto text = read_text_file(path);
  if (!text) return {};
  Json document = Json::parse(*text, nullptr, false);
  if (document.is_discarded() || !change(document)) return {};
  std::string serialised;
  try {
    serialised = document.dump(2);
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
  auto text = read_text_file(*path);
  if (!text) return;
  const Json document = Json::parse(*text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return;
  auto member = document.find(kLegacyKeyMember);
  if (member == document.end() || !member->is_string() || member->get_ref<const std::string&>().empty()) return;
  const std::string key = member->get<std::string>();

  auto entry = KeychainEntry::open(app, kAiProviderKeyAccount);
  if (!entry) {
    stderr_line(format_message(kEntryWarning, entry.error()));
    return;
  }
  if (auto stored = entry->set_password(key); !stored) {
    stderr_line(format_message(kStoreWarning, stored.error().text));
    return;
  }
  // The file is read again under the lock: a save that ran meanwhile has
  // already dropped the member, and its keys must not be undone.
  auto removed = rewrite_settings_document(*path, [&](Json& current) {
    if (!current.is_object()) return false;
    auto it = current.find(kLegacyKeyMember);
    if (it == current.end() || *it != key) return false;
    current.erase(it);
    return true;
  });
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
  if (!key || key->empty()) return;
  if (!current->set_password(*key)) return;
  (void)legacy->delete_password();
}

void run_startup_migrations(App& app) {
  migrate_api_key_to_keychain(app);
  migrate_keychain_api_key_account(app);
  migrate_google_tokens_to_keychain(app);
  split_google_grants(app);
}

void start_startup_migrations(App& app) {
  BlockingPool::shared().submit([&app] {
    try {
      run_startup_migrations(app);
    } catch (...) {
      stderr_line(format_message(kJobFailedLine, describe_task_failure(std::current_exception())));
    }
  });
}

}  // namespace arvelle
