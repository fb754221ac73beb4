// The Google OAuth client: its credentials, the request conventions of the
// token and user-info endpoints, and the reading of a token reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace arvelle {

struct GoogleClient {
  std::string id;
  std::string secret;
};

// The client of the build, each part overridable by the environment
// (ARVELLE_GOOGLE_CLIENT_ID, ARVELLE_GOOGLE_CLIENT_SECRET); a message when
// either is missing.
Result<GoogleClient> google_client();

// "k=v&k=v", every value through urlencoding_encode.
std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

// POSTs a form to a Google endpoint and parses the JSON reply: "HTTP error:
// {}" without an answer or with an error status, "JSON parse error: {}".
Result<Json> post_google_form(const std::string& url, const std::string& body);
// GETs a Google endpoint with a Bearer token, with the same failures.
Result<Json> get_google_json(const std::string& url, std::string_view access_token);

struct GoogleTokenReply {
  std::string access_token;
  std::optional<std::string> refresh_token;  // when the reply holds a string
  std::uint64_t expires_in = 3600;
};
// "Missing access_token" without a string access_token; expires_in is 3600
// unless the reply holds an unsigned integer.
Result<GoogleTokenReply> read_token_reply(const Json& reply);

}  // namespace arvelle
