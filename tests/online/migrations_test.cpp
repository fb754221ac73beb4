// The start-up migrations against the real keyring: plaintext secrets move
// out of settings.json, the AI key's old account moves to the new one, and
// one earlier Google sign-in is split into two grants.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/command_tables.hpp"
#include "core/migrations.hpp"
#include "core/settings.hpp"
#include "online/google_migrations.hpp"
#include "online_env.hpp"
#include "test_app.hpp"

namespace arvelle::test {
namespace {

using namespace std::chrono_literals;

// A keyring whose writes are refused, over the real one for reads.
class RefusingKeyring : public Keyring {
 public:
  KeyringResult<std::string> get(std::string_view account) override { return real_.get(account); }
  KeyringResult<void> set(std::string_view, std::string_view) override {
    return std::unexpected(KeyringError{false, "refused by the test"});
  }
  KeyringResult<void> remove(std::string_view account) override { return real_.remove(account); }

 private:
  SecretKeyring real_{std::string(kKeychainService)};
};

// A keyring that fails as a whole, as a crashed job would.
class ThrowingKeyring : public Keyring {
 public:
  KeyringResult<std::string> get(std::string_view) override { throw std::runtime_error("keyring blew up"); }
  KeyringResult<void> set(std::string_view, std::string_view) override { throw std::runtime_error("keyring blew up"); }
  KeyringResult<void> remove(std::string_view) override { throw std::runtime_error("keyring blew up"); }
};

class MigrationsTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PRIVATE_KEYRING(); }

  void write_settings_text(const std::string& text) {
    std::filesystem::create_directories(t.settings_path().parent_path());
    write_file(t.settings_path(), text);
  }
  std::string settings_text() { return read_file(t.settings_path()); }
  std::string secret(std::string_view account) { return read_keychain_secret(t.app, account); }
  void store(std::string_view account, std::string_view value) {
    ASSERT_TRUE(write_keychain_secret(t.app, account, value));
  }
  // Replaces the keyring facility for the code under test.
  void use_keyring(std::shared_ptr<Keyring> keyring) { t.app.manage<Keyring>(std::move(keyring)); }

  TestApp t;
};

TEST_F(MigrationsTest, PlaintextAiKeyMovesToTheKeyringAndLeavesTheFile) {
  struct Case {
    std::string before_in_keyring;
  } cases[] = {{""}, {"an-older-key"}};
  for (const auto& c : cases) {
    if (!c.before_in_keyring.empty()) store("ai_provider_api_key", c.before_in_keyring);
    write_settings_text(R"({"zeta": {"b": 1, "a": [1, 2]}, "cloud_enrichment_api_key": "sk-plain",
                            "provider": "gemini", "alpha": null})");
    testing::internal::CaptureStderr();
    migrate_api_key_to_keychain(t.app);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(secret("ai_provider_api_key"), "sk-plain") << "the file's key wins over " << c.before_in_keyring;
    EXPECT_EQ(settings_text(),
              "{\n  \"alpha\": null,\n  \"provider\": \"gemini\",\n  \"zeta\": {\n    \"a\": [\n      1,\n      2\n"
              "    ],\n    \"b\": 1\n  }\n}");
  }
}

TEST_F(MigrationsTest, FilesWithoutAUsableKeyAreLeftAlone) {
  const std::string documents[] = {
      R"({"cloud_enrichment_api_key": "", "provider": "x"})",
      R"({"cloud_enrichment_api_key": 5})",
      R"({"cloud_enrichment_api_key": null})",
      R"(["cloud_enrichment_api_key"])",
      "{not json",
  };
  for (const auto& text : documents) {
    write_settings_text(text);
    testing::internal::CaptureStderr();
    migrate_api_key_to_keychain(t.app);
    migrate_google_tokens_to_keychain(t.app);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << text;
    EXPECT_EQ(settings_text(), text);
    EXPECT_EQ(secret("ai_provider_api_key"), "");
  }
  // A folder where the file should be.
  std::filesystem::remove(t.settings_path());
  std::filesystem::create_directories(t.settings_path());
  testing::internal::CaptureStderr();
  run_startup_migrations(t.app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::filesystem::is_directory(t.settings_path()));
}

TEST_F(MigrationsTest, OldKeyringAccountMovesOnlyWhileTheNewOneIsUnused) {
  struct Case {
    std::optional<std::string> current, legacy;
    std::string current_after, legacy_after;
  } cases[] = {
      {std::nullopt, "old-key", "old-key", ""},
      {"new-key", "old-key", "new-key", "old-key"},
      {"", "old-key", "", "old-key"},  // an empty value is a value: the account is in use
      {std::nullopt, std::nullopt, "", ""},
  };
  SecretKeyring raw{std::string(kKeychainService)};
  for (const auto& c : cases) {
    (void)raw.remove("ai_provider_api_key");
    (void)raw.remove("cloud_enrichment_api_key");
    if (c.current) {
      ASSERT_TRUE(raw.set("ai_provider_api_key", *c.current));
    }
    if (c.legacy) {
      ASSERT_TRUE(raw.set("cloud_enrichment_api_key", *c.legacy));
    }
    testing::internal::CaptureStderr();
    migrate_keychain_api_key_account(t.app);
    migrate_keychain_api_key_account(t.app);  // a second start changes nothing
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(secret("ai_provider_api_key"), c.current_after);
    EXPECT_EQ(secret("cloud_enrichment_api_key"), c.legacy_after);
  }
}

TEST_F(MigrationsTest, PlaintextGoogleTokensMoveToTheKeyring) {
  struct Case {
    std::string document;
    std::string access_before;
    std::string access_after, refresh_after;
    std::string file_after;  // empty: the file is not rewritten
  } cases[] = {
      {R"({"google_access_token": "at-1", "google_refresh_token": "rt-1", "whisper_model": "tiny"})", "", "at-1",
       "rt-1", "{\n  \"whisper_model\": \"tiny\"\n}"},
      {R"({"google_access_token": "at-1", "google_refresh_token": "rt-1"})", "kept-at", "kept-at", "rt-1", "{}"},
      {R"({"google_access_token": "at-2", "google_refresh_token": "", "b": 1})", "", "at-2", "",
       "{\n  \"b\": 1\n}"},
      {R"({"google_access_token": "", "google_refresh_token": 7})", "", "", "", ""},
  };
  for (const auto& c : cases) {
    store("google_access_token", c.access_before);
    store("google_refresh_token", "");
    write_settings_text(c.document);
    testing::internal::CaptureStderr();
    migrate_google_tokens_to_keychain(t.app);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(secret("google_access_token"), c.access_after) << c.document;
    EXPECT_EQ(secret("google_refresh_token"), c.refresh_after) << c.document;
    EXPECT_EQ(settings_text(), c.file_after.empty() ? c.document : c.file_after);
  }
}

TEST_F(MigrationsTest, GrantSplitCopiesTheYoutubeGrantOnce) {
  struct Case {
    std::string document;
    std::string gemini_refresh_before;
    bool copied;
    bool file_rewritten;
  } cases[] = {
      {R"({"youtube_user_email": "me@example.test", "youtube_token_expires_at": 4242, "youtube_scope_version": 2})",
       "", true, true},
      {R"({"youtube_user_email": "me@example.test", "youtube_token_expires_at": 4242})", "own-gemini-rt", false,
       true},
      {R"({"youtube_user_email": "me@example.test", "google_grants_split": true})", "", false, false},
      {R"({"provider": "a", "provider": "b"})", "", false, false},  // not a readable record
  };
  for (const auto& c : cases) {
    store("google_access_token", "yt-at");
    store("google_refresh_token", "yt-rt");
    store("gemini_google_access_token", "");
    store("gemini_google_refresh_token", c.gemini_refresh_before);
    write_settings_text(c.document);
    testing::internal::CaptureStderr();
    split_google_grants(t.app);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(secret("gemini_google_access_token"), c.copied ? "yt-at" : "") << c.document;
    EXPECT_EQ(secret("gemini_google_refresh_token"), c.copied ? "yt-rt" : c.gemini_refresh_before);
    EXPECT_EQ(secret("google_refresh_token"), "yt-rt") << "the YouTube grant keeps its own";
    if (!c.file_rewritten) {
      EXPECT_EQ(settings_text(), c.document);
      continue;
    }
    auto after = parse_settings_text(settings_text());
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->google_grants_split);
    EXPECT_EQ(after->gemini_user_email, c.copied ? "me@example.test" : "");
    EXPECT_EQ(after->gemini_token_expires_at, c.copied ? 4242u : 0u);
    EXPECT_EQ(after->youtube_user_email, "me@example.test");
  }
  // Without a settings file nothing is split and nothing is written.
  std::filesystem::remove(t.settings_path());
  split_google_grants(t.app);
  EXPECT_FALSE(std::filesystem::exists(t.settings_path()));
}

TEST_F(MigrationsTest, RefusedKeyringWritesLeaveWarningsAndTheFileAsItWas) {
  use_keyring(std::make_shared<RefusingKeyring>());
  struct Case {
    std::string document;
    std::function<void(const App&)> step;
    std::string warning;
    bool youtube_signed_in = false;
  } cases[] = {
      {R"({"cloud_enrichment_api_key": "sk-1"})", migrate_api_key_to_keychain,
       "Warning: failed to migrate API key to keychain: refused by the test\n"},
      {R"({"google_access_token": "at", "google_refresh_token": "rt"})", migrate_google_tokens_to_keychain,
       "Warning: failed to migrate Google access token to keychain: Keychain error (google_access_token): refused by "
       "the test\n"},
      {R"({"google_refresh_token": "rt"})", migrate_google_tokens_to_keychain,
       "Warning: failed to migrate Google refresh token to keychain: Keychain error (google_refresh_token): refused "
       "by the test\n"},
      {R"({"youtube_user_email": "me@example.test"})", split_google_grants,
       "Warning: failed to copy Google tokens to the Gemini grant: Keychain error (gemini_google_access_token): "
       "refused by the test\n",
       true},
  };
  SecretKeyring raw{std::string(kKeychainService)};
  for (const auto& c : cases) {
    if (c.youtube_signed_in) {
      ASSERT_TRUE(raw.set("google_access_token", "yt-at"));
      ASSERT_TRUE(raw.set("google_refresh_token", "yt-rt"));
    }
    write_settings_text(c.document);
    testing::internal::CaptureStderr();
    c.step(t.app);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    EXPECT_EQ(settings_text(), c.document) << "tried again at the next start";
  }
}

TEST_F(MigrationsTest, NoKeyringFacilityWarnsAboutTheEntry) {
  QuietShell shell;
  App bare(shell, t.paths);
  write_settings_text(R"({"cloud_enrichment_api_key": "sk-1"})");
  testing::internal::CaptureStderr();
  migrate_api_key_to_keychain(bare);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: failed to create keychain entry: no credential store is available\n");
}

// Standard error sent to a file that the test can read while the job runs.
class StderrToFile {
 public:
  explicit StderrToFile(const std::filesystem::path& path) : path_(path) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string wait_for(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      const std::string now = read_file(path_);
      if (now.find(text) != std::string::npos) return now;
      std::this_thread::sleep_for(10ms);
    }
    return read_file(path_);
  }

 private:
  std::filesystem::path path_;
  int saved_;
};

TEST_F(MigrationsTest, AFailedJobLeavesOneLine) {
  use_keyring(std::make_shared<ThrowingKeyring>());
  write_settings_text(R"({"cloud_enrichment_api_key": "sk-1"})");
  std::string err;
  {
    StderrToFile capture(t.dir / "stderr.txt");
    start_startup_migrations(t.app);
    err = capture.wait_for("\n");
  }
  EXPECT_EQ(err, "failed to migrate secrets to keychain during startup: task panicked: keyring blew up\n");
}

// A settings file of an earlier version: both kinds of plaintext secret and
// the YouTube sign-in's facts under their legacy names.
const std::string kLegacySecretsFile =
    R"({"cloud_enrichment_api_key": "SENTINEL-AI-KEY", "google_access_token": "SENTINEL-AT",
    "google_refresh_token": "SENTINEL-RT", "google_user_email": "me@example.test", "google_token_expires_at": 99})";

// Starts the real backend over the data folder of `dir` and waits for its
// start-up migrations: afterwards every secret is in the keyring (the AI key
// only when `ai_key` is not empty), the gemini grant holds the YouTube
// sign-in, and no file holds a secret.
void expect_a_start_moves_every_secret(const TempDir& dir, const std::string& ai_key) {
  const auto settings = std::filesystem::path(settings_path_of(dir));
  Headless backend(isolated_options(dir));
  std::optional<AppSettings> after;
  for (int i = 0; i < 500 && !(after && after->google_grants_split); ++i) {
    std::this_thread::sleep_for(10ms);
    if (auto parsed = parse_settings_text(read_file(settings))) after = *parsed;
  }
  ASSERT_TRUE(after && after->google_grants_split) << read_file(settings);
  EXPECT_EQ(ok_of(backend.call("get_api_key_from_keychain")), ai_key);
  SecretKeyring keyring{std::string(kKeychainService)};
  auto secret = [&](std::string_view account) { return keyring.get(account).value_or("(none)"); };
  EXPECT_EQ(secret("google_access_token"), "SENTINEL-AT");
  EXPECT_EQ(secret("google_refresh_token"), "SENTINEL-RT");
  EXPECT_EQ(secret("gemini_google_access_token"), "SENTINEL-AT") << "the split copied what step 3 moved";
  EXPECT_EQ(secret("gemini_google_refresh_token"), "SENTINEL-RT");
  EXPECT_EQ(after->gemini_user_email, "me@example.test");
  EXPECT_EQ(after->gemini_token_expires_at, 99u);
  backend.close_input();
  backend.wait_exit();
  EXPECT_EQ(backend.stderr_text(), "");

  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string content = read_file(entry.path());
    for (const char* sentinel : {"SENTINEL-AI-KEY", "SENTINEL-AT", "SENTINEL-RT"})
      EXPECT_EQ(content.find(sentinel), std::string::npos) << sentinel << " in " << entry.path();
  }
}

// The real start: the job runs by itself, in order, and afterwards the
// secrets are in the keyring and nowhere else.
TEST_F(MigrationsTest, AtStartSecretsEndUpOnlyInTheKeyring) {
  TempDir dir;
  const auto settings = std::filesystem::path(settings_path_of(dir));
  std::filesystem::create_directories(settings.parent_path());
  write_file(settings, kLegacySecretsFile);
  expect_a_start_moves_every_secret(dir, "SENTINEL-AI-KEY");
}

// A start while the keyring is locked (or refuses writes) moves nothing and
// must lose nothing either: the plaintext secrets stay in the file and the
// grant split waits, so that a later start with the keyring open does all.
TEST_F(MigrationsTest, AStartWithTheKeyringLockedKeepsEverySecretForALaterStart) {
  struct Case {
    const char* name;
    std::string document;
    bool tokens_in_keyring;  // the YouTube tokens were moved at an earlier start
    bool lock;               // false: reads work, writes are refused
  } cases[] = {
      {"plaintext secrets, writes refused", kLegacySecretsFile, false, false},
      {"plaintext secrets, collection locked", kLegacySecretsFile, false, true},
      {"tokens in the keyring, collection locked",
       R"({"youtube_user_email": "me@example.test", "youtube_token_expires_at": 99})", true, true},
  };
  for (const auto& c : cases) {
    SecretKeyring open_keyring{std::string(kKeychainService)};
    for (auto account : kAllAccounts) (void)open_keyring.remove(account);
    if (c.tokens_in_keyring) {
      ASSERT_TRUE(open_keyring.set("google_access_token", "SENTINEL-AT"));
      ASSERT_TRUE(open_keyring.set("google_refresh_token", "SENTINEL-RT"));
    }
    write_settings_text(c.document);

    // Nobody can answer the unlock prompt here; the call's bound ends it.
    if (c.lock) {
      ASSERT_TRUE(PrivateKeyring::instance()->lock_default_collection());
      use_keyring(std::make_shared<SecretKeyring>(std::string(kKeychainService), 1500ms));
    } else {
      use_keyring(std::make_shared<RefusingKeyring>());
    }
    testing::internal::CaptureStderr();
    run_startup_migrations(t.app);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(settings_text(), c.document) << c.name << "\n" << err;
    if (c.tokens_in_keyring) {
      EXPECT_NE(err.find("Warning: failed to copy Google tokens to the Gemini grant: Keychain read error ("),
                std::string::npos)
          << c.name << "\n" << err;
    } else {
      EXPECT_NE(err.find("Warning: failed to migrate API key to keychain: "), std::string::npos) << c.name << err;
      EXPECT_NE(err.find("Warning: failed to migrate Google access token to keychain: "), std::string::npos)
          << c.name << "\n" << err;
    }

    // A settings save in the same start keeps what is still to be moved,
    // and only it: the record takes the saved values.
    if (!c.tokens_in_keyring) {
      const CommandTable table = core_commands();
      const auto save = std::find_if(table.begin(), table.end(), [](const auto& r) { return r.name == "save_app_settings"; });
      ASSERT_NE(save, table.end());
      ASSERT_TRUE(save->run(t.app, Args(Json{{"settings", {{"ollama_model", "saved-model"}}}}))) << c.name;
      const Json after = Json::parse(settings_text());
      EXPECT_EQ(after.value("ollama_model", ""), "saved-model") << c.name;
      EXPECT_EQ(after.value("cloud_enrichment_api_key", ""), "SENTINEL-AI-KEY") << c.name;
      EXPECT_EQ(after.value("google_access_token", ""), "SENTINEL-AT") << c.name;
      EXPECT_EQ(after.value("google_refresh_token", ""), "SENTINEL-RT") << c.name;
      EXPECT_FALSE(after.contains("google_user_email")) << c.name;
    }

    // A fresh daemon unlocks the login keyring again.
    if (c.lock) {
      ASSERT_TRUE(PrivateKeyring::instance()->restart_daemon());
    }
    use_keyring(std::make_shared<SecretKeyring>(std::string(kKeychainService)));
    expect_a_start_moves_every_secret(t.dir, c.tokens_in_keyring ? "" : "SENTINEL-AI-KEY");
  }
}

// A document nested beyond the bound is never rewritten: its pretty form
// grows with the square of the depth (800 MB for a 40 KB file 20,000 deep),
// and no reader of the record would take it anyway.
TEST_F(MigrationsTest, DocumentsNestedBeyondTheBoundAreLeftAsTheyAre) {
  struct Case {
    size_t depth;  // in all, the top-level object included
    bool migrated;
  } cases[] = {{512, true}, {513, false}, {20'000, false}, {100'000, false}};
  for (const auto& c : cases) {
    store("ai_provider_api_key", "");
    store("google_refresh_token", "");
    const std::string text = R"({"cloud_enrichment_api_key": "sk-deep", "google_refresh_token": "rt-deep",
      "google_grants_split": true, "deep": )" + std::string(c.depth - 1, '[') + std::string(c.depth - 1, ']') + "}";
    write_settings_text(text);
    testing::internal::CaptureStderr();
    run_startup_migrations(t.app);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.migrated) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(secret("ai_provider_api_key"), "sk-deep");
      EXPECT_EQ(secret("google_refresh_token"), "rt-deep");
      const std::string after = settings_text();
      EXPECT_EQ(after.find("sk-deep"), std::string::npos);
      EXPECT_EQ(after.find("rt-deep"), std::string::npos);
      EXPECT_NE(after.find("\"deep\": [\n    [\n"), std::string::npos) << "rewritten pretty-printed";
      continue;
    }
    EXPECT_EQ(settings_text(), text) << c.depth;
    EXPECT_EQ(secret("ai_provider_api_key"), "") << c.depth;
    EXPECT_EQ(secret("google_refresh_token"), "") << c.depth;
    EXPECT_EQ(err,
              "Warning: settings.json nests deeper than 512 levels; the API key migration leaves it as it is\n"
              "Warning: settings.json nests deeper than 512 levels; the Google token migration leaves it as it is\n")
        << c.depth;
  }
}

}  // namespace
}  // namespace arvelle::test
