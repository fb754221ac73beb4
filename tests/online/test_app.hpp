// An application handle inside the test process, over the real keyring and
// a data folder of the test's own, so the backend's functions can be called
// directly.
#pragma once

#include <filesystem>
#include <memory>

#include "core/app.hpp"
#include "core/keychain.hpp"
#include "private_keyring.hpp"
#include "shell/secret_keyring.hpp"
#include "support/quiet_shell.hpp"
#include "support/temp_dir.hpp"

namespace arvelle::test {

class FolderPaths : public PathResolver {
 public:
  explicit FolderPaths(std::filesystem::path root) : root_(std::move(root)) {}
  Result<std::filesystem::path> app_data_dir() const override {
    if (no_data_dir) return fail("no data folder in this test");
    return root_ / "data" / "com.tandrel.arvelle";
  }
  Result<std::filesystem::path> resource_dir() const override { return root_ / "resources"; }
  Result<std::filesystem::path> home_dir() const override { return root_; }
  std::optional<std::filesystem::path> documents_dir() const override { return std::nullopt; }
  bool no_data_dir = false;

 private:
  std::filesystem::path root_;
};

struct TestApp {
  TestApp() : paths(dir.path()), app(shell, paths) {
    app.manage<Keyring>(std::make_shared<SecretKeyring>(std::string(kKeychainService)));
  }
  std::filesystem::path settings_path() const { return *paths.app_data_dir() / "settings.json"; }

  TempDir dir;
  FolderPaths paths;
  QuietShell shell;
  App app;
};

// Every account the backend uses; a test starts with none of them stored.
inline constexpr std::string_view kAllAccounts[] = {
    "ai_provider_api_key",        "cloud_enrichment_api_key",   "google_access_token",
    "google_refresh_token",       "gemini_google_access_token", "gemini_google_refresh_token",
};

}  // namespace arvelle::test

// Skips the test when no private keyring can run here; otherwise clears the
// accounts so each test starts from an empty keyring.
#define REQUIRE_PRIVATE_KEYRING()                                                                  \
  do {                                                                                              \
    if (!::arvelle::test::PrivateKeyring::instance())                                              \
      GTEST_SKIP() << "No Secret Service is reachable: "                                           \
                   << ::arvelle::test::PrivateKeyring::unavailable_reason();                       \
    ::arvelle::SecretKeyring cleaner{std::string(::arvelle::kKeychainService)};                    \
    for (auto account : ::arvelle::test::kAllAccounts) (void)cleaner.remove(account);              \
  } while (0)
