// The Google sign-in: its small pieces (PKCE, decoding, the callback
// request) and the whole flow through the real backend, a test browser and a
// stand-in Google on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/settings.hpp"
#include "google_stand_in.hpp"
#include "online/google_client.hpp"
#include "online/google_signin.hpp"
#include "shell/child_process.hpp"
#include "test_app.hpp"

namespace arvelle::test {
namespace {

// Computes the S256 challenge independently of the code under test. The text is passed as $0 of sh
// -c rather than spliced into the command. openssl hashes it, base64 encodes the digest, tr maps +
// and / to - and _ and strips padding and newlines. If the command fails, the result is empty,
// which then shows up as a mismatch.
std::string sha256_base64url_by_openssl(const std::string& text) {
  auto run = run_and_collect({"sh", "-c",
                              "printf %s \"$0\" | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '=\\n'",
                              text});
  return run && run->second.success() ? run->first.stdout_text : "";
}

bool port_refuses(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return refused;
}

int port_of_redirect(const std::string& redirect_uri) {
  const auto colon = redirect_uri.rfind(':');
  return std::stoi(redirect_uri.substr(colon + 1));
}

// Builds the exact HTTP response expected on the browser's callback: the status line, an HTML
// content type and a small page with a heading and one line of text.
std::string page(const std::string& status_line, const std::string& heading, const std::string& text) {
  return status_line + "\r\nContent-Type: text/html\r\n\r\n<!DOCTYPE html><html><body><h2>" + heading + "</h2><p>" +
         text + "</p></body></html>";
}

// ---- pieces ----

TEST(Pkce, VerifierStateAndChallengeHaveTheirForms) {
  // Both values come from generate_pkce_verifier. Each must be 86 characters long and use only the
  // base64url alphabet, and two calls must differ.
  auto verifier = generate_pkce_verifier();
  auto state = generate_pkce_verifier();
  ASSERT_TRUE(verifier && state);
  EXPECT_NE(*verifier, *state);
  for (const auto& value : {*verifier, *state}) {
    EXPECT_EQ(value.size(), 86u);
    EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  // The challenge is the base64url of a 32-byte SHA-256 digest without padding, so it is 43
  // characters, and it must equal what openssl computes.
  const std::string challenge = generate_pkce_challenge(*verifier);
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(challenge, sha256_base64url_by_openssl(*verifier));
  // No padding is added: "ab" gives "YWI" rather than "YWI=", and the bytes 0xfb 0xff give "-_8",
  // which shows the - and _ substitutions.
  EXPECT_EQ(base64url_encode(""), "");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_encode("ab"), "YWI");
}

// + becomes a space and hex digits are case-insensitive. Malformed escapes are not kept as literal
// text: "%zz1" leaves only "1", "x%4" gives "x@" and a lone "%" gives one NUL byte. Decoded bytes
// that are not valid UTF-8, such as %FF, come out as U+FFFD.
TEST(PercentDecode, ByTheCallbacksRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a+b", "a b"},         {"%2F%2f", "//"},     {"%zz1", "1"},          {"x%4", "x@"},
      {"%", std::string(1, '\0')}, {"%+a", "\n"},   {"%C3%A9", "\xc3\xa9"}, {"%FF", "\xef\xbf\xbd"},
      {"\xc3\xa9%\xc3\xa9" "1x", "\xc3\xa9x"},      {"plain-text_~.", "plain-text_~."},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// Only the target of the first line counts, and the path does not matter. Keys must match exactly,
// so cod, stat and errors are ignored. A repeated key keeps its last value, empty values stay
// empty strings rather than absent, and values are percent-decoded. A line that does not end in "
// HTTP/1.1" yields nothing, and text before that ending stays in the last value, as "s HTTP/1.0"
// shows.
TEST(ParseOAuthCallback, TakesTheQueryOfTheFirstLine) {
  using P = OAuthCallbackParams;
  // Turns a null C string into an absent optional, so one table can express absent, empty and
  // present values.
  auto opt = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
  struct Case {
    std::string request;
    const char *code, *state, *error;
  } cases[] = {
      {"GET /callback?code=c1&state=s1 HTTP/1.1\r\nHost: x\r\n\r\n", "c1", "s1", nullptr},
      {"GET /elsewhere?state=s%2B1&code=a+b HTTP/1.1\r\n", "a b", "s+1", nullptr},
      {"GET /callback?error=access_denied&state=s&code=c&code=d HTTP/1.1\n", "d", "s", "access_denied"},
      {"GET /callback?code=&state= HTTP/1.1\r\n", "", "", nullptr},
      {"GET /callback?cod=x&stat=y&errors=z&co=1 HTTP/1.1\r\n", nullptr, nullptr, nullptr},
      {"GET /callback HTTP/1.1\r\n", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
      {"GET x HTTP/1.1 /callback?code=c&state=s\r\n", nullptr, nullptr, nullptr},
      {"GET /callback?code=c&state=s HTTP/1.0 HTTP/1.1\r\n", "c", "s HTTP/1.0", nullptr},
      {"GET /callback?code=c&state=s", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const P p = parse_oauth_callback(c.request);
    EXPECT_EQ(p.code, opt(c.code)) << c.request;
    EXPECT_EQ(p.state, opt(c.state)) << c.request;
    EXPECT_EQ(p.error, opt(c.error)) << c.request;
  }
}

// Only A–Z, a–z, 0–9 and -._~ pass unchanged. Every other byte, including space and '+', becomes
// %XX with upper-case hex, so the two UTF-8 bytes of é give "%C3%A9".
TEST(UrlEncoding, KeepsUnreservedAndEscapesTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {" /:?&=+", "%20%2F%3A%3F%26%3D%2B"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(urlencoding_encode(c.in), c.out);
}

// Only a non-negative whole-number expires_in is taken as given. The fractional, string and
// negative cases all come out as 3600, the same as a missing value.
TEST(TokenReply, LifetimeAndExpiry) {
  struct Case {
    std::string body;
    std::uint64_t expires_in;
  } cases[] = {
      {R"({"access_token":"a"})", 3600},          {R"({"access_token":"a","expires_in":30})", 30},
      {R"({"access_token":"a","expires_in":3599.5})", 3600}, {R"({"access_token":"a","expires_in":"60"})", 3600},
      {R"({"access_token":"a","expires_in":-5})", 3600},
  };
  for (const auto& c : cases) {
    auto reply = read_token_reply(Json::parse(c.body));
    ASSERT_TRUE(reply) << c.body;
    EXPECT_EQ(reply->expires_in, c.expires_in) << c.body;
  }
  // An access_token that is not a string counts as missing.
  EXPECT_EQ(read_token_reply(Json::parse(R"({"access_token":5})")).error(), "Missing access_token");
  // expiry_time_from keeps a 60-second margin. 3600 gives now + 3540, bounded by clock readings
  // taken before and after; 30 gives a time at least 30 s in the past; and UINT64_MAX saturates
  // instead of wrapping, giving UINT64_MAX - 60.
  const std::uint64_t before = unix_now_seconds();
  const std::uint64_t at = expiry_time_from(3600);
  EXPECT_GE(at, before + 3540);
  EXPECT_LE(at, unix_now_seconds() + 3540);
  EXPECT_LE(expiry_time_from(30), unix_now_seconds() - 30);
  EXPECT_EQ(expiry_time_from(UINT64_MAX), UINT64_MAX - 60);
}

// ---- the whole sign-in ----

class SignInTest : public ::testing::Test {
 protected:
  // Each sign-in test first goes through REQUIRE_PRIVATE_KEYRING, because the flow stores its
  // tokens in the keyring that probe reads.
  void SetUp() override { REQUIRE_PRIVATE_KEYRING(); }

  std::unique_ptr<Headless> start(const std::string& mode, std::map<std::string, std::string> extra = {}) {
    auto env = google.env();
    env["BROWSER"] = make_test_browser(dir, mode);
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<Headless>(isolated_options(dir, env));
  }
  // Reads a secret through the separate TestApp as the backend left it; the tests use an empty
  // string to show that nothing was stored.
  std::string secret(std::string_view account) { return read_keychain_secret(probe.app, account); }
  // Empty when no settings file exists, so "" means nothing was saved.
  std::string settings_text() {
    const auto path = settings_path_of(dir);
    return std::filesystem::exists(path) ? read_file(path) : "";
  }

  GoogleStandIn google;
  TempDir dir;
  TestApp probe;  // reads the keyring the backend writes
};

TEST_F(SignInTest, YoutubeSignInEndToEnd) {
  auto backend = start("follow");
  const std::uint64_t before = unix_now_seconds();
  const Json result = ok_of(backend->call("start_google_oauth", {{"grant", "youtube"}}));
  EXPECT_EQ(result, (Json{{"success", true}, {"email", "me@example.test"}, {"error", nullptr}}));

  // The authorization request must carry the fixed client id, the code flow, S256 PKCE, offline
  // access with consent, an 86-character state and a loopback redirect ending in /callback. The
  // raw target check shows the scope's spaces are sent as %20, not '+'.
  const auto auth = google.requests("/o/oauth2/v2/auth");
  ASSERT_EQ(auth.size(), 1u);
  const auto& q = auth[0].query;
  EXPECT_EQ(q.at("client_id"), kClientId);
  EXPECT_EQ(q.at("response_type"), "code");
  EXPECT_EQ(q.at("scope"), "https://www.googleapis.com/auth/youtube.force-ssl openid email");
  EXPECT_NE(auth[0].target.find("&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fyoutube.force-ssl%20openid%20email&"),
            std::string::npos);
  EXPECT_EQ(q.at("code_challenge_method"), "S256");
  EXPECT_EQ(q.at("access_type"), "offline");
  EXPECT_EQ(q.at("prompt"), "consent");
  EXPECT_EQ(q.at("state").size(), 86u);
  const std::string redirect_uri = q.at("redirect_uri");
  EXPECT_TRUE(redirect_uri.starts_with("http://127.0.0.1:") && redirect_uri.ends_with("/callback")) << redirect_uri;
  EXPECT_EQ(q.count("client_secret"), 0u) << "the secret never goes into a URL";

  // The token exchange is a form POST with the code restored exactly as the callback carried it
  // and the same redirect_uri. Its verifier's challenge, computed by openssl, must match the one
  // sent earlier, which ties the two requests together. The raw body shows the code encoded by the
  // urlencoding_encode rules.
  const auto token = google.requests("/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].header("content-type"), "application/x-www-form-urlencoded");
  const auto form = parse_form(token[0].body);
  EXPECT_EQ(form.at("code"), "4/code with/odd+chars");
  EXPECT_EQ(form.at("client_id"), kClientId);
  EXPECT_EQ(form.at("client_secret"), kClientSecret);
  EXPECT_EQ(form.at("redirect_uri"), redirect_uri);
  EXPECT_EQ(form.at("grant_type"), "authorization_code");
  EXPECT_EQ(form.at("code_verifier").size(), 86u);
  EXPECT_EQ(sha256_base64url_by_openssl(form.at("code_verifier")), q.at("code_challenge"));
  EXPECT_TRUE(token[0].body.starts_with("code=4%2Fcode%20with%2Fodd%2Bchars&client_id=")) << token[0].body;

  const auto userinfo = google.requests("/oauth2/v2/userinfo");
  ASSERT_EQ(userinfo.size(), 1u);
  // The access token just received is used as a Bearer token for the e-mail lookup.
  EXPECT_EQ(userinfo[0].header("authorization"), "Bearer at-new");

  const Json browser = browser_result(dir);
  ASSERT_TRUE(browser.is_object());
  EXPECT_EQ(browser["callback_response"],
            page("HTTP/1.1 200 OK", "Login successful!", "You can close this tab and return to Arvelle."));
  // The listener answers only the one callback: a second connection gets nothing, and the port
  // refuses afterwards.
  EXPECT_EQ(browser["second_answer"], "") << "a second connection is never answered";
  EXPECT_TRUE(port_refuses(port_of_redirect(redirect_uri))) << "the listener is closed";

  // Both tokens go to the YouTube accounts and none to the Gemini one. The settings get the
  // e-mail, scope version 2 and an expiry near now + 3540, but never the access token itself.
  EXPECT_EQ(secret("google_access_token"), "at-new");
  EXPECT_EQ(secret("google_refresh_token"), "rt-new");
  EXPECT_EQ(secret("gemini_google_refresh_token"), "");
  auto settings = parse_settings_text(settings_text());
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->youtube_user_email, "me@example.test");
  EXPECT_EQ(settings->youtube_scope_version, 2u);
  EXPECT_GE(settings->youtube_token_expires_at, before + 3540);
  EXPECT_LE(settings->youtube_token_expires_at, unix_now_seconds() + 3540);
  EXPECT_EQ(settings_text().find("at-new"), std::string::npos);
  // Closing stdin ends the backend, so its complete stderr can be searched for the client secret
  // and the refresh token.
  backend->close_input();
  backend->wait_exit();
  EXPECT_EQ(backend->stderr_text().find(kClientSecret), std::string::npos);
  EXPECT_EQ(backend->stderr_text().find("rt-new"), std::string::npos);
}

// The Gemini grant uses its own scope and keyring accounts. A 500 from the user-info lookup leaves
// the e-mail empty but still counts as success, and the YouTube settings stay at 0.
TEST_F(SignInTest, GeminiSignInKeepsToItsOwnGrant) {
  auto backend = start("follow");
  GoogleBehaviour b;
  b.userinfo_status = 500;  // a failed e-mail lookup still signs in
  google.set(b);
  EXPECT_EQ(ok_of(backend->call("start_google_oauth", {{"grant", "gemini"}})),
            (Json{{"success", true}, {"email", ""}, {"error", nullptr}}));
  const auto auth = google.requests("/o/oauth2/v2/auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_NE(auth[0].target.find("generative-language.peruserquota%20openid%20email&"), std::string::npos);
  EXPECT_EQ(secret("gemini_google_access_token"), "at-new");
  EXPECT_EQ(secret("gemini_google_refresh_token"), "rt-new");
  EXPECT_EQ(secret("google_refresh_token"), "");
  auto settings = parse_settings_text(settings_text());
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->gemini_user_email, "");
  EXPECT_GT(settings->gemini_token_expires_at, 0u);
  EXPECT_EQ(settings->youtube_scope_version, 0u);
  EXPECT_EQ(settings->youtube_token_expires_at, 0u);
  // Waits for the test browser to finish and removes its result file.
  browser_result(dir);
}

TEST_F(SignInTest, FailuresAnswerTheBrowserAndStoreNothing) {
  auto backend = start("follow");
  const std::string bad_request = "HTTP/1.1 400 Bad Request", server_error = "HTTP/1.1 500 Internal Server Error";
  struct Case {
    const char* name;
    GoogleBehaviour behaviour;
    std::string error;  // a prefix of the error
    std::string status_line, text;
  };
  // Builds a behaviour that changes only the callback query, leaving the token and user-info
  // replies at their defaults.
  auto with_query = [](std::function<std::string(const std::map<std::string, std::string>&)> f) {
    GoogleBehaviour b;
    b.callback_query = std::move(f);
    return b;
  };
  auto with_token = [](int status, std::string body) {
    GoogleBehaviour b;
    b.token_status = status;
    b.token_body = std::move(body);
    return b;
  };
  const std::string state_text = "State mismatch \u2014 possible CSRF. Please return to Arvelle and try again.";
  std::vector<Case> cases = {
      {"wrong state", with_query([](auto&) { return std::string("code=c&state=forged"); }), "OAuth state mismatch",
       bad_request, state_text},
      {"wrong state with error", with_query([](auto&) { return std::string("error=x&state=forged"); }),
       "OAuth state mismatch", bad_request, state_text},
      {"no state", with_query([](auto&) { return std::string("code=c"); }), "OAuth state mismatch", bad_request,
       state_text},
      {"denied", with_query([](auto& q) { return "code=c&error=access%20denied&state=" + q.at("state"); }),
       "OAuth error: access denied", bad_request,
       "Authorization was denied or cancelled. Please return to Arvelle and try again."},
      {"no code", with_query([](auto& q) { return "state=" + q.at("state"); }), "No authorization code in callback",
       bad_request, "No authorization code was provided. Please return to Arvelle and try again."},
      {"no refresh token", with_token(200, R"({"access_token":"a","expires_in":3600})"),
       "Token exchange failed: Missing refresh_token", server_error,
       "Could not complete authentication. Please return to Arvelle and try again."},
      {"token refused", with_token(400, R"({"error":"invalid_grant"})"),
       "Token exchange failed: HTTP error: HTTP status client error (400 Bad Request) for url (", server_error,
       "Could not complete authentication. Please return to Arvelle and try again."},
      {"token not JSON", with_token(200, "<html>"), "Token exchange failed: JSON parse error: ", server_error,
       "Could not complete authentication. Please return to Arvelle and try again."},
  };
  for (const auto& c : cases) {
    google.set(c.behaviour);
    const Json result = ok_of(backend->call("start_google_oauth", {{"grant", "youtube"}}));
    EXPECT_EQ(result["success"], false) << c.name;
    EXPECT_EQ(result["email"], "") << c.name;
    EXPECT_TRUE(result["error"].get<std::string>().starts_with(c.error)) << c.name << ": " << result;
    const Json browser = browser_result(dir);
    ASSERT_TRUE(browser.is_object()) << c.name;
    const std::string heading = "Login failed";
    EXPECT_EQ(browser["callback_response"], page(c.status_line, heading, c.text)) << c.name;
    // The port is taken from the callback location the browser followed, cut before /callback.
    const std::string location = browser["location"];
    EXPECT_TRUE(port_refuses(port_of_redirect(location.substr(0, location.find("/callback"))))) << c.name;
  }
  // After all the failures, no keyring account and no settings file holds anything.
  for (auto account : kAllAccounts) EXPECT_EQ(secret(account), "") << account;
  EXPECT_EQ(settings_text(), "") << "nothing stored";
}

TEST_F(SignInTest, TokensThatCannotBeStoredFailTheSignIn) {
  // Pointing D-Bus at a socket that does not exist makes the keyring writes fail after the tokens
  // were fetched. The sign-in must still fail, the browser gets a 500 page, and neither the
  // settings nor stderr keep the access token.
  auto backend = start("follow", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}});
  const Json result = ok_of(backend->call("start_google_oauth", {{"grant", "youtube"}}));
  EXPECT_EQ(result["success"], false);
  EXPECT_TRUE(result["error"].get<std::string>().starts_with("Failed to save tokens: Keychain error (google_access_token): "))
      << result;
  const Json browser = browser_result(dir);
  ASSERT_TRUE(browser.is_object());
  EXPECT_EQ(browser["callback_response"], page("HTTP/1.1 500 Internal Server Error", "Login failed",
                                               "Could not save credentials. Please return to Arvelle and try again."));
  EXPECT_EQ(settings_text(), "") << "the expiry and e-mail are not stored either";
  backend->close_input();
  backend->wait_exit();
  EXPECT_EQ(backend->stderr_text().find("at-new"), std::string::npos);
}

TEST_F(SignInTest, SilentConnectionAndNoCallbackEndWithinTheLimit) {
  // The silent browser connects without sending a request, so the read gives up at
  // ARVELLE_OAUTH_CALLBACK_TIMEOUT_MS, 3000 ms here, and closes the connection without an answer.
  auto backend = start("silent", {{"ARVELLE_OAUTH_CALLBACK_TIMEOUT_MS", "3000"}});
  EXPECT_EQ(ok_of(backend->call("start_google_oauth", {{"grant", "youtube"}})),
            (Json{{"success", false},
                  {"email", ""},
                  {"error", "Failed to read request: no request arrived before the sign-in's time limit"}}));
  const Json silent = browser_result(dir);
  ASSERT_TRUE(silent.is_object());
  EXPECT_EQ(silent["silent_end"], "") << "closed without an answer";

  // This browser never calls back. With a 300 ms limit the wait ends with the timeout error, whose
  // text still says 120 seconds, and the port is released.
  auto ignoring = start("ignore", {{"ARVELLE_OAUTH_CALLBACK_TIMEOUT_MS", "300"}});
  EXPECT_EQ(ok_of(ignoring->call("start_google_oauth", {{"grant", "gemini"}})),
            (Json{{"success", false},
                  {"email", ""},
                  {"error", "OAuth timeout: no callback received within 120 seconds"}}));
  const Json ignored = browser_result(dir);
  ASSERT_TRUE(ignored.is_object());
  const std::string url = ignored["url"];
  // 13 is the length of "redirect_uri=". The value runs to the next '&' and is form-decoded before
  // the port is read from it.
  const auto from = url.find("redirect_uri=") + 13;
  const std::string redirect = form_decode(url.substr(from, url.find('&', from) - from));
  EXPECT_TRUE(port_refuses(port_of_redirect(redirect.substr(0, redirect.find("/callback"))))) << "port released";
}

TEST_F(SignInTest, NothingStartsWithoutAClientOrABrowser) {
  // Empty client credentials stop the sign-in before the browser is opened, so opened.txt is never
  // written.
  auto unconfigured = start("follow", {{"ARVELLE_GOOGLE_CLIENT_ID", ""}, {"ARVELLE_GOOGLE_CLIENT_SECRET", ""}});
  const Json result = ok_of(unconfigured->call("start_google_oauth", {{"grant", "youtube"}}));
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["error"],
            "Google sign-in is not configured: no OAuth client id and secret (set ARVELLE_GOOGLE_CLIENT_ID and "
            "ARVELLE_GOOGLE_CLIENT_SECRET)");
  EXPECT_FALSE(std::filesystem::exists(dir / "opened.txt")) << "the browser is not opened";

  // A browser command that exits non-zero is reported with the opener's exit status inside an ok
  // reply.
  auto no_browser = start("follow", {{"BROWSER", "/bin/false"}});
  const std::string error = ok_of(no_browser->call("start_google_oauth", {{"grant", "youtube"}}))["error"];
  EXPECT_TRUE(error.starts_with("Failed to open browser: xdg-open failed (exit status: ")) << error;

  // The grant name is case-sensitive. "YouTube" fails argument parsing and gives an error reply
  // rather than an ok reply with success false.
  const std::string refused = error_of(no_browser->call("start_google_oauth", {{"grant", "YouTube"}}));
  EXPECT_EQ(refused,
            "invalid args `grant` for command `start_google_oauth`: unknown variant `YouTube`, expected `youtube` or "
            "`gemini`");
}

}  // namespace
}  // namespace arvelle::test
