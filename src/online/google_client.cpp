/*
 * Talks to the Google OAuth endpoints. google_client picks the client credentials,
 * post_google_form sends form bodies built by form_body, and get_google_json sends
 * Bearer-authorized requests. Both requests go through send_and_parse, which fixes the timeouts,
 * refuses bodies nested too deeply and parses the JSON. read_token_reply then pulls the token
 * fields out of a parsed reply.
 */
#include "online/google_client.hpp"

#include <cstdlib>

#include "core/json.hpp"
#include "online/google_store.hpp"
#include "shell/http_client.hpp"

#ifndef ARVELLE_GOOGLE_CLIENT_ID_BUILD
// Without a build-time value the credentials come only from the environment, and missing ones make
// google_client fail.
#define ARVELLE_GOOGLE_CLIENT_ID_BUILD ""
#endif
#ifndef ARVELLE_GOOGLE_CLIENT_SECRET_BUILD
#define ARVELLE_GOOGLE_CLIENT_SECRET_BUILD ""
#endif

namespace arvelle {
namespace {

constexpr std::string_view kNotConfigured =
    "Google sign-in is not configured: no OAuth client id and secret (set ARVELLE_GOOGLE_CLIENT_ID and "
    "ARVELLE_GOOGLE_CLIENT_SECRET)";
constexpr std::string_view kHttpError = "HTTP error: ";
constexpr std::string_view kJsonError = "JSON parse error: ";
constexpr std::string_view kMissingAccessToken = "Missing access_token";
static_assert(kMaxJsonDepth == 512, "the message names the depth");

// Google's endpoints state no limits; these keep a dead network from holding
// a worker thread for good.
constexpr std::chrono::seconds kConnectLimit{15};
constexpr std::chrono::seconds kTotalLimit{60};

std::string setting(const char* env_name, const char* built_in) {
  // An empty environment value counts as unset, so it cannot blank out a built-in credential.
  if (const char* value = std::getenv(env_name); value && *value) return value;
  return built_in;
}

Result<Json> send_and_parse(HttpRequest request) {
  // Set here for every request, overriding whatever the caller placed in the request.
  request.connect_timeout = kConnectLimit;
  request.total_timeout = kTotalLimit;
  auto reply = http_send(request);
  if (!reply) return fail(std::string(kHttpError) + reply.error().text);
  // A reader builds every level it opens: refused before parsing.
  if (json_nesting_exceeds(reply->body)) return fail(std::string(kJsonError) + nesting_too_deep_message());
  try {
    return Json::parse(reply->body);
  } catch (const Json::exception& e) {
    return fail(std::string(kJsonError) + e.what());
  }
}

}  // namespace

Result<GoogleClient> google_client() {
  GoogleClient client{setting("ARVELLE_GOOGLE_CLIENT_ID", ARVELLE_GOOGLE_CLIENT_ID_BUILD),
                      setting("ARVELLE_GOOGLE_CLIENT_SECRET", ARVELLE_GOOGLE_CLIENT_SECRET_BUILD)};
  // Both parts must be non-empty; if either is missing, the result is the message that names the
  // variables.
  if (client.id.empty() || client.secret.empty()) return fail(std::string(kNotConfigured));
  return client;
}

std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::string body;
  for (const auto& [key, value] : pairs) {
    if (!body.empty()) body.push_back('&');
    body.append(key);
    body.push_back('=');
    // Only values are encoded; keys go in as written. Example: {"a","1"},{"b","2"} gives
    // "a=1&b=2", and an empty list gives an empty body.
    body += urlencoding_encode(value);
  }
  return body;
}

Result<Json> post_google_form(const std::string& url, const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = body;
  return send_and_parse(std::move(request));
}

Result<Json> get_google_json(const std::string& url, std::string_view access_token) {
  HttpRequest request;
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + std::string(access_token)}};
  return send_and_parse(std::move(request));
}

Result<GoogleTokenReply> read_token_reply(const Json& reply) {
  GoogleTokenReply out;
  // A reply that is not an object is treated as lacking the token and is not searched.
  auto access = reply.is_object() ? reply.find("access_token") : reply.end();
  if (access == reply.end() || !access->is_string()) return fail(std::string(kMissingAccessToken));
  out.access_token = access->get<std::string>();
  // Only an unsigned integer replaces the 3600 default; a negative or fractional value is ignored.
  if (auto expires = reply.find("expires_in"); expires != reply.end() && expires->is_number_unsigned())
    out.expires_in = expires->get<std::uint64_t>();
  if (auto refresh = reply.find("refresh_token"); refresh != reply.end() && refresh->is_string())
    out.refresh_token = refresh->get<std::string>();
  return out;
}

}  // namespace arvelle
