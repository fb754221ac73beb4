// Reading, refreshing and revoking the tokens of the two Google grants,
// through the real backend, the real keyring and a stand-in Google.
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "google_stand_in.hpp"
#include "test_app.hpp"

namespace arvelle::test {
namespace {

class GoogleTokensTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PRIVATE_KEYRING(); }

  std::unique_ptr<Headless> start(std::map<std::string, std::string> extra = {}) {
    auto env = google.env();
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<Headless>(isolated_options(dir, env));
  }
  std::string secret(std::string_view account) { return read_keychain_secret(probe.app, account); }
  void store(std::string_view account, std::string_view value) {
    // An ASSERT inside this helper ends only the helper, not the calling test, but the failure is
    // still recorded.
    ASSERT_TRUE(write_keychain_secret(probe.app, account, value));
  }
  void write_settings_record(const AppSettings& s) {
    ASSERT_TRUE(write_settings(settings_path_of(dir), s));
  }
  // When the file does not parse, the failure is recorded with the file's text, and the defaults
  // are returned so the comparisons that follow still run and report.
  AppSettings settings() {
    auto parsed = parse_settings_text(read_file(settings_path_of(dir)));
    EXPECT_TRUE(parsed) << read_file(settings_path_of(dir));
    return parsed.value_or(AppSettings{});
  }

  GoogleStandIn google;
  TempDir dir;
  TestApp probe;
};

TEST_F(GoogleTokensTest, TokensAreReadFromTheFourAccounts) {
  auto backend = start();
  const Json empty_pair = {{"access_token", ""}, {"refresh_token", ""}};
  // Before anything is stored, absent accounts read as empty strings, and both grants appear.
  EXPECT_EQ(ok_of(backend->call("get_google_tokens_from_keychain")), (Json{{"youtube", empty_pair}, {"gemini", empty_pair}}));
  store("google_access_token", "y-at");
  store("google_refresh_token", "y-rt");
  store("gemini_google_access_token", "g-at");
  store("gemini_google_refresh_token", "g-rt");
  // The reply is checked below as raw output text, so the order of keys is tested and not only the
  // parsed value.
  const Json id = backend->send("get_google_tokens_from_keychain");
  backend->wait_reply(id);
  // The keys in their declared order, as the bridge wrote them.
  EXPECT_NE(backend->raw_stdout().find(R"("ok":{"youtube":{"access_token":"y-at","refresh_token":"y-rt"},)"
                                       R"("gemini":{"access_token":"g-at","refresh_token":"g-rt"}})"),
            std::string::npos)
      << backend->raw_stdout();
}

TEST_F(GoogleTokensTest, RefreshStoresTheNewAccessTokenAndKeepsTheRest) {
  // Fields of both grants are set so the test can check that a YouTube refresh writes only the
  // YouTube expiry.
  AppSettings before;
  before.youtube_user_email = "me@example.test";
  before.youtube_scope_version = 2;
  before.gemini_user_email = "other@example.test";
  before.gemini_token_expires_at = 77;
  write_settings_record(before);
  store("google_access_token", "old-at");
  store("google_refresh_token", "rt 1/keep");
  auto backend = start();

  GoogleBehaviour b;
  // The reply holds no refresh_token, so the stored one must survive.
  b.token_body = R"({"access_token":"at-2","expires_in":3600,"scope":"x"})";
  google.set(b);
  // Taken before the call so that the expiry can be bounded on both sides: 3600 seconds less a
  // 60-second margin gives 3540, which must fall between before-plus-3540 and after-plus-3540.
  const std::uint64_t now = unix_now_seconds();
  const Json refreshed = ok_of(backend->call("refresh_google_token", {{"grant", "youtube"}}));
  EXPECT_EQ(refreshed["access_token"], "at-2");
  EXPECT_GE(refreshed["expires_at"].get<std::uint64_t>(), now + 3540);
  EXPECT_LE(refreshed["expires_at"].get<std::uint64_t>(), unix_now_seconds() + 3540);
  EXPECT_EQ(secret("google_access_token"), "at-2");
  EXPECT_EQ(secret("google_refresh_token"), "rt 1/keep") << "kept when the reply holds none";
  AppSettings after = settings();
  EXPECT_EQ(after.youtube_token_expires_at, refreshed["expires_at"].get<std::uint64_t>());
  EXPECT_EQ(after.youtube_user_email, "me@example.test");
  EXPECT_EQ(after.youtube_scope_version, 2u);
  EXPECT_EQ(after.gemini_user_email, "other@example.test");
  EXPECT_EQ(after.gemini_token_expires_at, 77u);

  // Exactly one token request has been made so far; the second refresh below adds another.
  const auto token = google.requests("/token");
  ASSERT_EQ(token.size(), 1u);
  // Fields appear in the order client_id, client_secret, grant_type, refresh_token, each value
  // percent-encoded.
  EXPECT_EQ(token[0].body, std::string("client_id=") + urlencoding_encode(kClientId) + "&client_secret=" +
                               urlencoding_encode(kClientSecret) +
                               "&grant_type=refresh_token&refresh_token=rt%201%2Fkeep");
  EXPECT_EQ(token[0].header("content-type"), "application/x-www-form-urlencoded");

  // With expires_in 30 the same 60-second margin puts the expiry in the past: now + 30 − 60 = now
  // − 30, which the check below bounds.
  b.token_body = R"({"access_token":"at-3","refresh_token":"rt-3","expires_in":30})";
  google.set(b);
  const Json again = ok_of(backend->call("refresh_google_token", {{"grant", "youtube"}}));
  EXPECT_LE(again["expires_at"].get<std::uint64_t>(), unix_now_seconds() - 30);
  EXPECT_EQ(secret("google_refresh_token"), "rt-3") << "replaced when the reply holds one";
}

TEST_F(GoogleTokensTest, RefreshFailures) {
  auto backend = start();
  // With no refresh token stored for the grant, the call fails before any request is made.
  EXPECT_EQ(error_of(backend->call("refresh_google_token", {{"grant", "gemini"}})), "No refresh token available");
  EXPECT_TRUE(google.requests("/token").empty()) << "nothing is sent without a refresh token";

  store("gemini_google_refresh_token", "g-rt");
  struct Case {
    int status;
    std::string body;
    std::string error_prefix;
  } cases[] = {
      {401, R"({"error":"invalid_grant"})", "HTTP error: HTTP status client error (401 Unauthorized) for url ("},
      {200, "not json", "JSON parse error: "},
      {200, R"({"refresh_token":"r"})", "Missing access_token"},
      {200, R"({"access_token":"at","x":)" + std::string(600, '[') + std::string(600, ']') + "}",
       "JSON parse error: the document nests deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    GoogleBehaviour b;
    b.token_status = c.status;
    b.token_body = c.body;
    google.set(b);
    const std::string error = error_of(backend->call("refresh_google_token", {{"grant", "gemini"}}));
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
  }
  // A well-formed token reply just past 16 MiB is refused unread.
  GoogleBehaviour huge;
  huge.token_body = R"({"access_token":"at-huge","pad":")";
  // The total length is exactly 16 MiB plus one byte: the prefix, then padding, then the two
  // closing characters. 16 << 20 is 16,777,216, so the padding is 16,777,217 minus the prefix
  // length minus 2.
  huge.token_body += std::string((std::size_t{16} << 20) + 1 - huge.token_body.size() - 2, 'x') + "\"}";
  google.set(huge);
  EXPECT_EQ(error_of(backend->call("refresh_google_token", {{"grant", "gemini"}})),
            "HTTP error: error reading response from url (" + google.env().at("ARVELLE_GOOGLE_TOKEN_URL") +
                "): the response body is larger than 16 MiB");
  // After every failed refresh above, the gemini access account is still empty, and no settings
  // file was ever created in a folder that had none.
  EXPECT_EQ(secret("gemini_google_access_token"), "");
  EXPECT_EQ(secret("gemini_google_refresh_token"), "g-rt") << "a failed refresh changes nothing";
  EXPECT_FALSE(std::filesystem::exists(settings_path_of(dir)));

  auto unconfigured = start({{"ARVELLE_GOOGLE_CLIENT_SECRET", ""}});
  EXPECT_TRUE(error_of(unconfigured->call("refresh_google_token", {{"grant", "gemini"}}))
                  .starts_with("Google sign-in is not configured"));
  // Even on the unconfigured backend, an unknown grant name yields the argument error, not the
  // configuration error.
  EXPECT_TRUE(error_of(unconfigured->call("refresh_google_token", {{"grant", "both"}}))
                  .starts_with("invalid args `grant` for command `refresh_google_token`: unknown variant `both`"));
}

TEST_F(GoogleTokensTest, ConcurrentRefreshesOfBothGrantsAndASaveKeepEveryKey) {
  store("google_refresh_token", "y-rt");
  store("gemini_google_refresh_token", "g-rt");
  auto backend = start();
  // The record is rewritten at the start of each round, so every round checks its own three
  // writers afresh.
  for (int round = 0; round < 3; ++round) {
    AppSettings before;
    before.youtube_user_email = "y@example.test";
    before.gemini_user_email = "g@example.test";
    before.youtube_scope_version = 2;
    write_settings_record(before);
    GoogleBehaviour b;
    b.token_body = R"({"access_token":"fresh","expires_in":7200})";
    // The value grows by two each round (2, 4, 6), matching the running total of token requests,
    // two per round.
    b.hold_token_until = 2 * (round + 1);  // both refreshes are in flight together
    google.set(b);
    Json save_args = {{"settings", {{"provider", "gemini"}, {"output_path", "/data/round-" + std::to_string(round)}}}};
    // All three commands are sent before any reply is awaited, so the two refreshes and the save
    // overlap.
    const Json a = backend->send("refresh_google_token", {{"grant", "youtube"}});
    const Json s = backend->send("save_app_settings", save_args);
    const Json g = backend->send("refresh_google_token", {{"grant", "gemini"}});
    ok_of(backend->wait_reply(a));
    ok_of(backend->wait_reply(s));
    ok_of(backend->wait_reply(g));
    // Fields from all three writers must be present: both expiries from the refreshes, the
    // provider and path from the save, and the untouched emails and scope version.
    const AppSettings after = settings();
    EXPECT_GT(after.youtube_token_expires_at, 0u) << round;
    EXPECT_GT(after.gemini_token_expires_at, 0u) << round;
    EXPECT_EQ(after.youtube_user_email, "y@example.test");
    EXPECT_EQ(after.gemini_user_email, "g@example.test");
    EXPECT_EQ(after.youtube_scope_version, 2u);
    EXPECT_EQ(after.provider, "gemini");
    EXPECT_EQ(after.output_path, "/data/round-" + std::to_string(round));
  }
  EXPECT_EQ(secret("google_access_token"), "fresh");
  EXPECT_EQ(secret("gemini_google_access_token"), "fresh");
}

// The cases show that a revoke request is sent only when the other grant holds no refresh token,
// or when both emails are known and differ. The refresh token is sent when there is one, otherwise
// the access token.
TEST_F(GoogleTokensTest, RevocationAsksGoogleOnlyWhenNoOtherGrantSharesTheSignIn) {
  struct Case {
    const char* name;
    std::string access, refresh, other_refresh, email, other_email;
    std::string revoked;  // the token sent to Google; empty: nothing sent
  } cases[] = {
      {"split grants share one sign-in", "at", "shared-rt", "shared-rt", "me@x.test", "me@x.test", ""},
      {"the other grant has no sign-in", "at", "rt/1", "", "me@x.test", "", "rt/1"},
      {"different accounts", "at", "rt", "other-rt", "me@x.test", "you@x.test", "rt"},
      {"own e-mail unknown", "at", "rt", "other-rt", "", "you@x.test", ""},
      {"only an access token", "at only", "", "", "", "", "at only"},
      {"no tokens at all", "", "", "", "me@x.test", "", ""},
  };
  // One backend serves all twelve runs, so the number of revoke requests is compared with the
  // count taken just before each call.
  auto backend = start();
  for (const auto& c : cases) {
    for (GoogleGrant grant : {GoogleGrant::YouTube, GoogleGrant::Gemini}) {
      const GoogleGrant other = grant == GoogleGrant::YouTube ? GoogleGrant::Gemini : GoogleGrant::YouTube;
      // Storing an empty value removes the account, so empty case fields leave it absent.
      store(access_token_account(grant), c.access);
      store(refresh_token_account(grant), c.refresh);
      store(access_token_account(other), "other-at");
      store(refresh_token_account(other), c.other_refresh);
      AppSettings before;
      grant_email(before, grant) = c.email;
      grant_email(before, other) = c.other_email;
      grant_expiry(before, grant) = 1000;
      grant_expiry(before, other) = 2000;
      before.youtube_scope_version = 2;
      write_settings_record(before);
      const size_t sent_before = google.requests("/revoke").size();

      EXPECT_EQ(ok_of(backend->call("revoke_google_token", {{"grant", std::string(grant_name(grant))}})), nullptr);

      const auto sent = google.requests("/revoke");
      if (c.revoked.empty()) {
        EXPECT_EQ(sent.size(), sent_before) << c.name;
      } else {
        ASSERT_EQ(sent.size(), sent_before + 1) << c.name;
        EXPECT_EQ(sent.back().body, "token=" + urlencoding_encode(c.revoked)) << c.name;
        EXPECT_EQ(sent.back().header("content-type"), "application/x-www-form-urlencoded");
      }
      // Whether or not Google was asked, the revoked grant's tokens, expiry and email are cleared,
      // while the other grant's values stay as they were.
      EXPECT_EQ(secret(access_token_account(grant)), "") << c.name;
      EXPECT_EQ(secret(refresh_token_account(grant)), "") << c.name;
      EXPECT_EQ(secret(access_token_account(other)), "other-at") << "the other grant is never touched";
      EXPECT_EQ(secret(refresh_token_account(other)), c.other_refresh);
      AppSettings after = settings();
      EXPECT_EQ(grant_expiry(after, grant), 0u);
      EXPECT_EQ(grant_email(after, grant), "");
      EXPECT_EQ(grant_expiry(after, other), 2000u);
      EXPECT_EQ(grant_email(after, other), c.other_email);
      EXPECT_EQ(after.youtube_scope_version, grant == GoogleGrant::YouTube ? 0u : 2u) << c.name;
    }
  }
}

TEST_F(GoogleTokensTest, RevocationThatCannotReachGoogleStillSignsOut) {
  store("google_refresh_token", "rt");
  // The revoke URL points at a closed local port, so the request cannot connect.
  auto backend = start({{"ARVELLE_GOOGLE_REVOKE_URL", "http://127.0.0.1:" + std::to_string(closed_port()) + "/revoke"}});
  // The settings file is deliberately unparsable before the revoke.
  write_file(settings_path_of(dir), "{not json");
  // Sign-out still succeeds and clears the token, even though Google could not be reached.
  EXPECT_EQ(ok_of(backend->call("revoke_google_token", {{"grant", "youtube"}})), nullptr);
  EXPECT_EQ(secret("google_refresh_token"), "");
  // An unparsable file counts as the defaults: a complete record is written.
  EXPECT_EQ(read_file(settings_path_of(dir)), settings_file_text(AppSettings{}));
}

}  // namespace
}  // namespace arvelle::test
