/*
 * Runs one Google sign-in for a grant. It makes a PKCE verifier and challenge and a separate
 * random state, binds a loopback listener, opens the browser on the authorization URL, and polls
 * for a single redirect connection until a deadline. That one request is parsed for code, state
 * and error. The state is compared in constant time before anything else is looked at; then the
 * code is exchanged for tokens, the e-mail is looked up, and tokens and facts are stored. Each
 * failure after the connection is accepted answers the browser with a small HTML page before the
 * error is returned.
 */
#include "online/google_signin.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstdlib>
#include <thread>

#include "core/platform.hpp"
#include "core/text.hpp"
#include "online/endpoints.hpp"
#include "online/google_client.hpp"
#include "online/loopback_listener.hpp"

namespace arvelle {
namespace {

constexpr std::string_view kYoutubeScope = "https://www.googleapis.com/auth/youtube.force-ssl openid email";
constexpr std::string_view kGeminiScope =
    "https://www.googleapis.com/auth/generative-language.peruserquota openid email";

// Default wait for the redirect; oauth_callback_limit can replace it from the environment.
constexpr std::chrono::seconds kCallbackLimit{120};
// Sleep between non-blocking accept attempts, so the timeout can be overshot by up to one poll.
constexpr std::chrono::milliseconds kAcceptPoll{50};
// Bytes taken from the callback connection in its single read; the parser sees only what arrived
// in that read, up to this many.
constexpr size_t kRequestLimit = 4096;

constexpr std::string_view kRandomFailed = "Failed to generate PKCE values: {}";
constexpr std::string_view kBindFailed = "Failed to bind listener: {}";
constexpr std::string_view kPortFailed = "Failed to get port: {}";
constexpr std::string_view kBrowserFailed = "Failed to open browser: {}";
constexpr std::string_view kNoOpener = "no opener is available";
constexpr std::string_view kConfigureFailed = "Failed to configure callback listener: {}";
constexpr std::string_view kTimedOut = "OAuth timeout: no callback received within 120 seconds";
constexpr std::string_view kConnectionError = "Connection error: {}";
constexpr std::string_view kReadFailed = "Failed to read request: {}";
constexpr std::string_view kStateMismatch = "OAuth state mismatch";
constexpr std::string_view kOAuthError = "OAuth error: {}";
constexpr std::string_view kNoCode = "No authorization code in callback";
constexpr std::string_view kExchangeFailed = "Token exchange failed: {}";
constexpr std::string_view kSaveFailed = "Failed to save tokens: {}";
constexpr std::string_view kMissingRefreshToken = "Missing refresh_token";
constexpr std::string_view kNoEmail = "No email in response";

// One fixed reply to the browser. All three parts are string literals, so every page can be a
// constexpr constant.
struct Page {
  std::string_view status_line;
  std::string_view heading;
  std::string_view text;
};
constexpr Page kStatePage{"HTTP/1.1 400 Bad Request", "Login failed",
                          "State mismatch \u2014 possible CSRF. Please return to Arvelle and try again."};
constexpr Page kDeniedPage{"HTTP/1.1 400 Bad Request", "Login failed",
                           "Authorization was denied or cancelled. Please return to Arvelle and try again."};
constexpr Page kNoCodePage{"HTTP/1.1 400 Bad Request", "Login failed",
                           "No authorization code was provided. Please return to Arvelle and try again."};
constexpr Page kExchangePage{"HTTP/1.1 500 Internal Server Error", "Login failed",
                             "Could not complete authentication. Please return to Arvelle and try again."};
constexpr Page kSavePage{"HTTP/1.1 500 Internal Server Error", "Login failed",
                         "Could not save credentials. Please return to Arvelle and try again."};
constexpr Page kSuccessPage{"HTTP/1.1 200 OK", "Login successful!", "You can close this tab and return to Arvelle."};

// One write of the whole answer, then the connection is closed.
void answer_browser(CallbackConnection& connection, const Page& page) {
  // No Content-Length header is sent, so the body ends only when the connection closes; that is
  // why close follows the write. The heading and text go in unescaped, and only the constant pages
  // are passed in.
  std::string bytes(page.status_line);
  bytes += "\r\nContent-Type: text/html\r\n\r\n<!DOCTYPE html><html><body><h2>";
  bytes += page.heading;
  bytes += "</h2><p>";
  bytes += page.text;
  bytes += "</p></body></html>";
  connection.write_all(bytes);
  connection.close();
}

// A failed result always has an empty e-mail, and the message becomes its error.
GoogleOAuthResult failure(std::string message) { return {false, "", std::move(message)}; }

// ERR_get_error removes the earliest code from the thread's error queue. Zero means RAND_bytes
// failed without recording anything, so a fixed text is returned instead. ERR_error_string_n cuts
// the text to the buffer and ends it with a NUL.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "the random source gave no bytes";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The state is a secret of this sign-in: compared without leaking, through
// timing, how much of a guess was right.
bool same_state(const std::string& expected, const std::string& received) {
  // CRYPTO_memcmp needs two buffers of the same length, so lengths are compared first; a length
  // difference returns early and reveals only the length.
  return expected.size() == received.size() &&
         CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

// Decodes one UTF-8 character of valid text starting at `i`; gives its length.
size_t char_length(std::string_view text, size_t i) {
  // Classes by lead byte: below 0x80 is one byte, below 0xE0 two, below 0xF0 three, otherwise
  // four. For example, 0xC3 (the start of "é") gives 2. The min keeps a cut-off sequence at the
  // end of the text inside the text.
  const unsigned char c = static_cast<unsigned char>(text[i]);
  size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(length, text.size() - i);
}

// A hexadecimal byte from two characters, as the ordinary unsigned parser
// reads it (one leading '+' allowed).
std::optional<unsigned char> hex_byte(std::string_view digits) {
  // from_chars accepts no sign, so the '+' is stripped by hand. Examples: "4A" gives 0x4A, "+F"
  // gives 0x0F, "G1" gives nothing. A multi-byte character among the digits stops the parse early,
  // so the end check fails.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (error != std::errc() || end != digits.data() + digits.size() || value > 0xFF) return std::nullopt;
  return static_cast<unsigned char>(value);
}

}  // namespace

// An absent error becomes JSON null, so the output always has all three keys.
OJson to_json(const GoogleOAuthResult& result) {
  OJson out = OJson::object();
  out["success"] = result.success;
  out["email"] = result.email;
  out["error"] = result.error ? OJson(*result.error) : OJson(nullptr);
  return out;
}

// Each full three-byte group becomes four characters; a trailing one byte gives two and trailing
// two bytes give three, with no '=' padding. The reserve equals that length: 64 bytes make 21
// groups plus 1 byte, (256+2)/3 = 86; a 32-byte digest makes (128+2)/3 = 43.
std::string base64url_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    // Missing tail bytes count as zero, and only the characters that carry real bits are emitted.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63]};
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// The result is 86 characters from the URL-safe alphabet, inside the 43–128 length PKCE allows.
// The sign-in also uses it for the state value.
Result<std::string> generate_pkce_verifier() {
  unsigned char random[64];
  if (RAND_bytes(random, sizeof random) != 1) return fail(openssl_error_text());
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
}

// S256 method: SHA-256 over the verifier's ASCII characters, then unpadded base64url. The server
// repeats this on the verifier sent with the code exchange and compares the two.
std::string generate_pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// '+' becomes a space, "%XX" becomes one byte, and any other character is copied whole. An escape
// whose digits are not hex uses up its two characters and emits nothing. Examples: "a%20b+c" gives
// "a b c"; "%zz" gives nothing; a trailing "%4" reads as "%40" and gives '@'. The decoded bytes go
// through utf8_lossy before they are returned.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '+') {
      bytes.push_back(' ');
      ++i;
    } else if (text[i] == '%') {
      ++i;
      // The next two characters; one missing at the end counts as '0'.
      std::string digits;
      for (int k = 0; k < 2; ++k) {
        if (i < text.size()) {
          // A multi-byte character counts as one of the two digits and is taken whole, so it makes
          // hex_byte fail instead of being split.
          const size_t length = char_length(text, i);
          digits.append(text.substr(i, length));
          i += length;
        } else {
          digits.push_back('0');
        }
      }
      if (auto byte = hex_byte(digits)) bytes.push_back(static_cast<char>(*byte));
    } else {
      const size_t length = char_length(text, i);
      bytes.append(text.substr(i, length));
      i += length;
    }
  }
  return utf8_lossy(bytes);
}

// Only the request line is read, and the path itself is never checked. For example, "GET
// /callback?code=4%2F0&state=xy HTTP/1.1" gives code "4/0" and state "xy". A key that appears
// again overwrites the earlier value, and "code=" with nothing after it gives an empty code.
// Without a '?' every field stays absent, which the sign-in treats as a state mismatch.
OAuthCallbackParams parse_oauth_callback(std::string_view request) {
  OAuthCallbackParams params;
  if (request.empty()) return params;
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const size_t slash = line.find('/');
  const size_t http = line.rfind(" HTTP/");
  // The first '/' must come before the last " HTTP/"; a line lacking either one gives empty
  // params.
  if (slash == std::string_view::npos || http == std::string_view::npos || slash >= http) return params;
  const std::string_view target = line.substr(slash + 1, http - slash - 1);
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return params;
  std::string_view query = target.substr(question + 1);
  for (;;) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.size() > 4) {
      if (piece.starts_with("code="))
        params.code = percent_decode(piece.substr(5));
      else if (piece.size() >= 6 && piece.starts_with("state="))
        params.state = percent_decode(piece.substr(6));
      else if (piece.size() >= 6 && piece.starts_with("error="))
        params.error = percent_decode(piece.substr(6));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

// Only YouTube is matched; any other value gets the gemini scope.
std::string_view grant_scope(GoogleGrant grant) {
  return grant == GoogleGrant::YouTube ? kYoutubeScope : kGeminiScope;
}

// The client secret goes with the verifier. The authorization URL asks for offline access with
// forced consent, so a reply without a refresh token fails here; refresh_google_token could not
// use a grant stored without one.
Result<GoogleCodeExchange> exchange_code_for_tokens(std::string_view code, std::string_view verifier,
                                                    std::string_view redirect_uri) {
  auto client = google_client();
  if (!client) return fail(client.error());
  const std::string body = form_body({{"code", code},
                                      {"client_id", client->id},
                                      {"client_secret", client->secret},
                                      {"redirect_uri", redirect_uri},
                                      {"grant_type", "authorization_code"},
                                      {"code_verifier", verifier}});
  auto reply = post_google_form(google_token_url(), body);
  if (!reply) return fail(reply.error());
  auto tokens = read_token_reply(*reply);
  if (!tokens) return fail(tokens.error());
  if (!tokens->refresh_token) return fail(std::string(kMissingRefreshToken));
  return GoogleCodeExchange{tokens->access_token, *tokens->refresh_token, tokens->expires_in};
}

// A reply that is not an object, or has no string "email", gives the no-email error.
Result<std::string> fetch_user_email(std::string_view access_token) {
  auto reply = get_google_json(google_userinfo_url(), access_token);
  if (!reply) return fail(reply.error());
  auto email = reply->is_object() ? reply->find("email") : reply->end();
  if (email == reply->end() || !email->is_string()) return fail(std::string(kNoEmail));
  return email->get<std::string>();
}

// The variable is used only if all of it parses as a positive decimal: "500" gives 500 ms, while
// "5s", "0" or "-1" fall back to 120 s.
std::chrono::milliseconds oauth_callback_limit() {
  if (const char* value = std::getenv("ARVELLE_OAUTH_CALLBACK_TIMEOUT_MS"); value && *value) {
    char* end = nullptr;
    const long long ms = std::strtoll(value, &end, 10);
    if (*end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return kCallbackLimit;
}

// Order matters: the client is checked before the browser opens, and the listener is bound before
// the URL is built.
GoogleOAuthResult start_google_oauth(const App& app, GoogleGrant grant) {
  // Without a client there is nothing to sign in to; the browser stays shut.
  auto client = google_client();
  if (!client) return failure(client.error());

  auto verifier = generate_pkce_verifier();
  if (!verifier) return failure(format_message(kRandomFailed, verifier.error()));
  const std::string challenge = generate_pkce_challenge(*verifier);
  auto state = generate_pkce_verifier();
  if (!state) return failure(format_message(kRandomFailed, state.error()));

  auto listener = LoopbackListener::bind();
  if (!listener) return failure(format_message(kBindFailed, listener.error()));
  auto port = listener->port();
  if (!port) return failure(format_message(kPortFailed, port.error()));
  // The same string is passed to the token exchange, which must repeat the redirect_uri of the
  // authorization request.
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(*port) + "/callback";

  const std::string url = google_auth_url() + "?client_id=" + urlencoding_encode(client->id) +
                          "&redirect_uri=" + urlencoding_encode(redirect_uri) +
                          "&response_type=code&scope=" + urlencoding_encode(grant_scope(grant)) +
                          "&code_challenge=" + urlencoding_encode(challenge) +
                          "&code_challenge_method=S256&access_type=offline&prompt=consent&state=" +
                          urlencoding_encode(*state);
  // The opener comes from the app's state; without one the sign-in fails before the browser opens.
  Opener* opener = app.state<Opener>();
  if (!opener) return failure(format_message(kBrowserFailed, kNoOpener));
  if (auto opened = opener->open(url); !opened) return failure(format_message(kBrowserFailed, opened.error()));

  // Listening since the bind: a redirect that came early waits in the queue.
  if (auto configured = listener->set_nonblocking(); !configured)
    return failure(format_message(kConfigureFailed, configured.error()));
  // The deadline starts after the browser has opened, so the time spent opening it is not counted.
  const auto deadline = std::chrono::steady_clock::now() + oauth_callback_limit();
  std::optional<CallbackConnection> connection;
  // try_accept gives an error (the sign-in fails), an empty value (nothing yet) or a connection.
  // Only the first connection is taken: if it is not the redirect, the sign-in fails on its
  // contents.
  while (!connection) {
    auto accepted = listener->try_accept();
    if (!accepted) return failure(format_message(kConnectionError, accepted.error()));
    if (*accepted) {
      connection = std::move(*accepted);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return failure(std::string(kTimedOut));
    std::this_thread::sleep_for(kAcceptPoll);
  }

  // The read is bounded by what is left of the wait: a local process that
  // connects and sends nothing cannot hold the sign-in open.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto request = connection->read_once(kRequestLimit, left);
  if (!request) return failure(format_message(kReadFailed, request.error()));
  // The raw bytes are made valid UTF-8 before parsing.
  const OAuthCallbackParams params = parse_oauth_callback(utf8_lossy(*request));

  // State comes first, so neither an error nor a code is acted on from a request that does not
  // carry this sign-in's state.
  if (!params.state || !same_state(*state, *params.state)) {
    answer_browser(*connection, kStatePage);
    return failure(std::string(kStateMismatch));
  }
  if (params.error) {
    answer_browser(*connection, kDeniedPage);
    return failure(format_message(kOAuthError, *params.error));
  }
  if (!params.code) {
    answer_browser(*connection, kNoCodePage);
    return failure(std::string(kNoCode));
  }

  auto tokens = exchange_code_for_tokens(*params.code, *verifier, redirect_uri);
  if (!tokens) {
    answer_browser(*connection, kExchangePage);
    return failure(format_message(kExchangeFailed, tokens.error()));
  }
  // A failed lookup only leaves the e-mail empty.
  const std::string email = fetch_user_email(tokens->access_token).value_or("");
  // The stored expiry is 60 seconds before the token's real end.
  const std::uint64_t expires_at = expiry_time_from(tokens->expires_in);
  // Passing true records scope version 2 for YouTube; the gemini grant ignores it.
  if (auto stored = update_google_tokens_in_settings(app, grant, tokens->access_token, tokens->refresh_token,
                                                     expires_at, email, true);
      !stored) {
    answer_browser(*connection, kSavePage);
    return failure(format_message(kSaveFailed, stored.error()));
  }
  // The success page is sent only after the tokens are stored, so a success seen in the browser
  // means the save worked.
  answer_browser(*connection, kSuccessPage);
  return {true, email, std::nullopt};
}

}  // namespace arvelle
