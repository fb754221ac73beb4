// Where the online calls go. Each outside endpoint has its published default
// and can be pointed elsewhere through the environment (a proxy of the
// user's, a stand-in during tests). An override is taken only for https, or
// for plain http to a loopback address, so a stray variable cannot send
// tokens or keys in the clear across a network.
#pragma once

#include <string>
#include <string_view>

namespace arvelle {

// The URL named by the environment variable when it is acceptable; otherwise
// the default (an unacceptable one leaves a "Warning: " line, once).
std::string endpoint_url(const char* env_name, std::string_view default_url);

// True for https URLs and for http URLs whose host is a loopback address.
bool is_acceptable_endpoint(std::string_view url);

// The Google OAuth and user-info endpoints.
std::string google_auth_url();
std::string google_token_url();
std::string google_revoke_url();
std::string google_userinfo_url();

// The hosted AI providers of the connection test.
std::string anthropic_messages_url();
std::string openai_chat_url();

}  // namespace arvelle
