// Keyring secrets through the real Secret Service: the two general routines,
// the AI-key commands and the traps of the platform (locked collection,
// daemon restart, no service at all).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "online/google_store.hpp"
#include "online_env.hpp"
#include "test_app.hpp"

namespace arvelle::test {
namespace {

// How many items the keyring holds for an account, looked at directly.
int item_count(std::string_view account) {
  // A fresh service connection is opened for each count; -1 means none could be opened, which is
  // distinct from zero items.
  GError* error = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) return -1;
  // The table owns neither keys nor values, so `account_text` must outlive the search.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  const std::string account_text(account);
  g_hash_table_insert(attributes, (gpointer) "service", (gpointer) "com.tandrel.arvelle");
  g_hash_table_insert(attributes, (gpointer) "account", (gpointer)account_text.c_str());
  // The search matches on these two attributes only, so items carrying further attributes are
  // counted too. A failed search leaves `items` null, and its length counts as 0.
  GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  const int count = static_cast<int>(g_list_length(items));
  // Each item returned holds a reference, released here together with the list.
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  if (error) g_error_free(error);
  return count;
}

// Stores an item for the account the way another program would: under a
// schema of its own with an attribute of its own, or with no schema at all
// (as `secret-tool store` does).
bool store_foreign_item(std::string_view account, const char* schema_name, const std::string& value) {
  GError* error = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) return false;
  const std::string account_text(account);
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, (gpointer) "service", (gpointer) "com.tandrel.arvelle");
  g_hash_table_insert(attributes, (gpointer) "account", (gpointer)account_text.c_str());
  // Zero-initialised, so the attribute entry after the last one set ends the list.
  SecretSchema schema{};
  if (schema_name) {
    schema.name = schema_name;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[2] = {"origin", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // Only items stored under a schema get the extra `origin` attribute.
    g_hash_table_insert(attributes, (gpointer) "origin", (gpointer) "another program");
  }
  // The length is passed explicitly, so the value is taken byte for byte.
  SecretValue* secret = secret_value_new(value.c_str(), static_cast<gssize>(value.size()), "text/plain");
  const gboolean stored = secret_service_store_sync(service, schema_name ? &schema : nullptr, attributes,
                                                    SECRET_COLLECTION_DEFAULT, "stored by another program", secret,
                                                    nullptr, &error);
  secret_value_unref(secret);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  if (error) g_error_free(error);
  return stored;
}

// Items of another program under the account: one without a schema, one of
// another schema. (In that order: the keyring lets a store without a schema
// replace any item whose attributes include its own.)
void store_foreign_items(std::string_view account, const std::string& value) {
  ASSERT_TRUE(store_foreign_item(account, nullptr, value + "-a"));
  ASSERT_TRUE(store_foreign_item(account, "org.example.OtherProgram", value + "-b"));
  // Both foreign items must coexist before the code under test runs.
  ASSERT_EQ(item_count(account), 2);
}

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PRIVATE_KEYRING(); }
  TestApp t;
};

TEST_F(KeychainTest, ValuesAreStoredAndReadBackUnchanged) {
  // A lone space, non-ASCII text with trailing space, and a 5000-character value each survive a
  // round trip.
  const std::string values[] = {"sk-test-123", " ", "pässwörd ✓ with spaces ", std::string(5000, 'k')};
  for (const auto& value : values) {
    ASSERT_TRUE(write_keychain_secret(t.app, "google_access_token", value)) << value;
    EXPECT_EQ(read_keychain_secret(t.app, "google_access_token"), value);
  }
  EXPECT_EQ(item_count("google_access_token"), 1) << "a replaced value leaves exactly one item";
}

TEST_F(KeychainTest, AWriteReplacesItemsThatAnotherProgramStored) {
  struct Case {
    const char* schema;  // nullptr: no schema, as secret-tool stores
    bool ours_too;       // an item of our own is there as well
  } cases[] = {{"org.example.OtherProgram", false}, {nullptr, false}, {nullptr, true}};
  for (const auto& c : cases) {
    (void)write_keychain_secret(t.app, "google_refresh_token", "");
    if (c.ours_too) {
      ASSERT_TRUE(write_keychain_secret(t.app, "google_refresh_token", "ours-before"));
    }
    ASSERT_TRUE(store_foreign_item("google_refresh_token", c.schema, "theirs"));
    ASSERT_TRUE(write_keychain_secret(t.app, "google_refresh_token", "new-value"));
    // The write leaves a single item, whichever foreign item it displaced.
    EXPECT_EQ(item_count("google_refresh_token"), 1) << (c.schema ? c.schema : "no schema");
    EXPECT_EQ(read_keychain_secret(t.app, "google_refresh_token"), "new-value");
    // A second write keeps it at one item.
    ASSERT_TRUE(write_keychain_secret(t.app, "google_refresh_token", "newer-value"));
    EXPECT_EQ(item_count("google_refresh_token"), 1);
    EXPECT_EQ(read_keychain_secret(t.app, "google_refresh_token"), "newer-value");
  }
}

TEST_F(KeychainTest, GoogleTokenStoresReplaceItemsThatAnotherProgramStored) {
  store_foreign_items("google_access_token", "old-at");
  store_foreign_items("google_refresh_token", "old-rt");
  ASSERT_TRUE(update_google_tokens_in_settings(t.app, GoogleGrant::YouTube, "new-at", "new-rt", 1234,
                                               "me@example.test", true));
  store_foreign_items("gemini_google_access_token", "old-gat");
  store_foreign_items("gemini_google_refresh_token", "old-grt");
  ASSERT_TRUE(write_google_tokens_to_keychain(t.app, "new-gat", "new-grt"));
  const std::pair<std::string_view, std::string_view> expected[] = {{"google_access_token", "new-at"},
                                                                    {"google_refresh_token", "new-rt"},
                                                                    {"gemini_google_access_token", "new-gat"},
                                                                    {"gemini_google_refresh_token", "new-grt"}};
  for (const auto& [account, value] : expected) {
    EXPECT_EQ(item_count(account), 1) << account;
    EXPECT_EQ(read_keychain_secret(t.app, account), value);
  }
}

TEST_F(KeychainTest, EmptyValueRemovesAndAbsentReadsEmptyWithoutMessage) {
  ASSERT_TRUE(write_keychain_secret(t.app, "gemini_google_refresh_token", "r1"));
  // Capture begins after the first write, so only the removals and the read are checked for
  // silence.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(write_keychain_secret(t.app, "gemini_google_refresh_token", ""));
  EXPECT_TRUE(write_keychain_secret(t.app, "gemini_google_refresh_token", "")) << "already absent counts as removed";
  EXPECT_EQ(read_keychain_secret(t.app, "gemini_google_refresh_token"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(item_count("gemini_google_refresh_token"), 0);
}

TEST_F(KeychainTest, ValueThatIsNotUtf8IsAReadErrorNamingTheAccount) {
  // The raw keyring stores the bytes without the UTF-8 check that reading applies.
  SecretKeyring raw{std::string(kKeychainService)};
  ASSERT_TRUE(raw.set("google_refresh_token", "\xff\xfe bad"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_keychain_secret(t.app, "google_refresh_token"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Keychain read error (google_refresh_token): the stored value is not valid UTF-8\n");
}

TEST_F(KeychainTest, WithoutAKeyringFacilityReadsAreEmptyAndWritesFail) {
  QuietShell shell;
  FolderPaths paths(t.dir.path());
  // This App has no keyring managed at all.
  App bare(shell, paths);
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_keychain_secret(bare, "google_access_token"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Keychain entry error (google_access_token): no credential store is available\n");
  // Unlike the read, which only prints a line, the write returns its message with no trailing
  // newline.
  auto written = write_keychain_secret(bare, "google_access_token", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Keychain error (google_access_token): no credential store is available");
}

TEST_F(KeychainTest, LockedCollectionIsAnErrorNotAnAbsentItem) {
  ASSERT_TRUE(write_keychain_secret(t.app, "google_access_token", "kept"));
  ASSERT_TRUE(PrivateKeyring::instance()->lock_default_collection());
  // Nobody can answer the unlock prompt here; the call's bound ends it.
  SecretKeyring bounded{std::string(kKeychainService), std::chrono::milliseconds(1500)};
  App app(t.shell, t.paths);
  // The no-op deleter leaves the stack object `bounded` to its own scope; `app` is declared after
  // it, so it is destroyed first.
  app.manage<Keyring>(std::shared_ptr<Keyring>(&bounded, [](Keyring*) {}));

  testing::internal::CaptureStderr();
  EXPECT_EQ(read_keychain_secret(app, "google_access_token"), "");
  EXPECT_EQ(read_keychain_secret(app, "google_refresh_token"), "");
  const std::string err = testing::internal::GetCapturedStderr();
  // The second read's cause is not pinned, only that it names its account.
  EXPECT_NE(err.find("Keychain read error (google_access_token): the keyring is locked"), std::string::npos) << err;
  EXPECT_NE(err.find("Keychain read error (google_refresh_token): "), std::string::npos) << err;
  auto removed = write_keychain_secret(app, "google_refresh_token", "");
  ASSERT_FALSE(removed) << "an item hidden by the lock cannot be reported as removed";
  EXPECT_TRUE(removed.error().starts_with("Keychain delete error (google_refresh_token): ")) << removed.error();

  // A fresh daemon unlocks the login keyring again: the item was kept.
  ASSERT_TRUE(PrivateKeyring::instance()->restart_daemon());
  // This reads through `t.app`'s own keyring, not the bounded one.
  EXPECT_EQ(read_keychain_secret(t.app, "google_access_token"), "kept");
}

TEST_F(KeychainTest, AKeyringThatNeverAnswersIsGivenUpAfterTheBound) {
  ASSERT_TRUE(write_keychain_secret(t.app, "gemini_google_access_token", "kept"));
  SecretKeyring bounded{std::string(kKeychainService), std::chrono::milliseconds(800)};
  App app(t.shell, t.paths);
  app.manage<Keyring>(std::shared_ptr<Keyring>(&bounded, [](Keyring*) {}));
  // This first read connects before the freeze, so the later failures come from the bound, not
  // from connecting.
  ASSERT_EQ(read_keychain_secret(app, "gemini_google_access_token"), "kept");  // connected

  ASSERT_TRUE(PrivateKeyring::instance()->freeze_daemon());
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_keychain_secret(app, "gemini_google_access_token"), "");
  auto written = write_keychain_secret(app, "gemini_google_access_token", "new");
  const std::string err = testing::internal::GetCapturedStderr();
  // The daemon is thawed before any ASSERT can end the test early and leave it frozen.
  ASSERT_TRUE(PrivateKeyring::instance()->thaw_daemon());
  const std::string no_answer =
      "the keyring did not answer within 800 ms (an unlock prompt may be waiting for an answer)";
  EXPECT_EQ(err, "Keychain read error (gemini_google_access_token): " + no_answer + "\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Keychain error (gemini_google_access_token): " + no_answer);
  // The connection serves again. A request already handed to a daemon that
  // then stood still may still be carried out by it once it goes on.
  const std::string after = read_keychain_secret(app, "gemini_google_access_token");
  // Either value is accepted, since the frozen daemon may still perform the write it had received.
  EXPECT_TRUE(after == "kept" || after == "new") << after;
}

TEST_F(KeychainTest, CallsWorkAgainAfterTheDaemonRestarts) {
  ASSERT_TRUE(write_keychain_secret(t.app, "ai_provider_api_key", "before"));
  ASSERT_TRUE(PrivateKeyring::instance()->restart_daemon());
  testing::internal::CaptureStderr();
  // Nothing is printed around the restart, and reads and writes carry on.
  EXPECT_EQ(read_keychain_secret(t.app, "ai_provider_api_key"), "before");
  EXPECT_TRUE(write_keychain_secret(t.app, "ai_provider_api_key", "after"));
  EXPECT_EQ(read_keychain_secret(t.app, "ai_provider_api_key"), "after");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- the commands, through the real backend ----

class KeychainCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PRIVATE_KEYRING(); }
  TempDir dir;
};

TEST_F(KeychainCommandsTest, SavedKeyIsReadBackReplacedAndRemoved) {
  Headless backend(isolated_options(dir));
  EXPECT_EQ(ok_of(backend.call("get_api_key_from_keychain")), "");
  // The key is stored with its surrounding spaces kept.
  EXPECT_EQ(ok_of(backend.call("save_api_key_to_keychain", {{"key", " sk-1 "}})), nullptr);
  EXPECT_EQ(ok_of(backend.call("get_api_key_from_keychain")), " sk-1 ") << "the key is stored untrimmed";
  EXPECT_EQ(ok_of(backend.call("save_api_key_to_keychain", {{"key", "sk-2"}})), nullptr);
  EXPECT_EQ(ok_of(backend.call("get_api_key_from_keychain")), "sk-2");
  EXPECT_EQ(item_count("ai_provider_api_key"), 1);
  EXPECT_EQ(ok_of(backend.call("save_api_key_to_keychain", {{"key", ""}})), nullptr);
  // A second removal of an absent key also succeeds.
  EXPECT_EQ(ok_of(backend.call("save_api_key_to_keychain", {{"key", ""}})), nullptr);
  EXPECT_EQ(ok_of(backend.call("get_api_key_from_keychain")), "");
  EXPECT_EQ(item_count("ai_provider_api_key"), 0);
  // Closing input and waiting for exit makes the backend's standard error complete before it is
  // inspected.
  backend.close_input();
  backend.wait_exit();
  // Neither a keychain message nor any part of a key reaches standard error.
  EXPECT_EQ(backend.stderr_text().find("Keychain"), std::string::npos) << backend.stderr_text();
  EXPECT_EQ(backend.stderr_text().find("sk-"), std::string::npos);
}

TEST_F(KeychainCommandsTest, SavedKeyReplacesKeysThatAnotherProgramStored) {
  store_foreign_items("ai_provider_api_key", "sk-theirs");
  Headless backend(isolated_options(dir));
  EXPECT_EQ(ok_of(backend.call("save_api_key_to_keychain", {{"key", "sk-ours"}})), nullptr);
  EXPECT_EQ(item_count("ai_provider_api_key"), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ok_of(backend.call("get_api_key_from_keychain")), "sk-ours");
  // A schema-less foreign item is added after ours, so the removal must find both.
  ASSERT_TRUE(store_foreign_item("ai_provider_api_key", nullptr, "sk-theirs-again"));
  EXPECT_EQ(ok_of(backend.call("save_api_key_to_keychain", {{"key", ""}})), nullptr);
  EXPECT_EQ(item_count("ai_provider_api_key"), 0) << "removing finds every item too";
  backend.close_input();
  backend.wait_exit();
  EXPECT_EQ(backend.stderr_text(), "");
}

TEST_F(KeychainCommandsTest, KeyThatIsNotUtf8ReadsEmptyWithALineWithoutTheAccount) {
  SecretKeyring raw{std::string(kKeychainService)};
  // Bytes that are not valid UTF-8, stored past the check.
  ASSERT_TRUE(raw.set("ai_provider_api_key", "\xc3("));
  Headless backend(isolated_options(dir));
  EXPECT_EQ(ok_of(backend.call("get_api_key_from_keychain")), "");
  backend.close_input();
  backend.wait_exit();
  EXPECT_NE(backend.stderr_text().find("Keychain read error: the stored value is not valid UTF-8\n"), std::string::npos)
      << backend.stderr_text();
}

TEST_F(KeychainCommandsTest, NoSecretServiceGivesEmptyReadsAndFailedWrites) {
  // The bus address names a socket that does not exist in the data folder, so no Secret Service
  // can be reached.
  Headless backend(isolated_options(dir, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}}));
  EXPECT_EQ(ok_of(backend.call("get_api_key_from_keychain")), "");
  // A save and a removal fail with different prefixes.
  const std::string saved = error_of(backend.call("save_api_key_to_keychain", {{"key", "sk-secret-value"}}));
  EXPECT_TRUE(saved.starts_with("Keychain error: ")) << saved;
  const std::string removed = error_of(backend.call("save_api_key_to_keychain", {{"key", ""}}));
  EXPECT_TRUE(removed.starts_with("Keychain delete error: ")) << removed;
  backend.close_input();
  backend.wait_exit();
  const std::string err = backend.stderr_text();
  EXPECT_NE(err.find("Keychain read error: "), std::string::npos) << err;
  // The rejected key is not echoed to standard error.
  EXPECT_EQ(err.find("sk-secret-value"), std::string::npos);
  // Secrets never fall back to a file.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find("sk-secret-value"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace arvelle::test
