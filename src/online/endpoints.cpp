/*
 * Decides which URL each online call uses. endpoint_url reads an environment variable, checks it
 * with is_acceptable_endpoint, and otherwise falls back to the built-in default. The check
 * lower-cases the URL and accepts any https address with something after the scheme. For http it
 * isolates the host and accepts only loopback hosts. All calls share the warned set and its mutex,
 * so each rejected variable is reported once per process.
 */
#include "online/endpoints.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>

#include "core/stderr_line.hpp"
#include "core/text.hpp"

namespace arvelle {
namespace {

constexpr std::string_view kIgnoredOverride =
    "Warning: ignoring {}: only https URLs, or http URLs to a loopback address, are accepted";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_loopback_host(std::string_view host) {
  // Only these two spellings count as names. "[::1]" keeps its brackets because
  // is_acceptable_endpoint passes them on.
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t start = 0;
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const auto part = host.substr(start, end - start);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit) ||
        std::stoi(std::string(part)) > 255)
      return false;
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

}  // namespace

bool is_acceptable_endpoint(std::string_view url) {
  const std::string text = lower(url);
  // The original spelling, not this lowered copy, is what endpoint_url returns.
  if (text.starts_with("https://")) return text.size() > 8;
  if (!text.starts_with("http://")) return false;
  std::string_view rest = std::string_view(text).substr(7);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // User information would let "http://127.0.0.1@elsewhere" pass for loopback.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // Example: "[::1]:11434" keeps "[::1]", and "localhost:11434" keeps "localhost".
    host = host.substr(0, close + 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return is_loopback_host(host);
}

std::string endpoint_url(const char* env_name, std::string_view default_url) {
  const char* value = std::getenv(env_name);
  // An unset or empty variable takes the default with no warning.
  if (!value || !*value) return std::string(default_url);
  if (is_acceptable_endpoint(value)) return value;
  static std::mutex mutex;
  static std::set<std::string> warned;
  std::lock_guard lock(mutex);
  if (warned.insert(env_name).second) {
    stderr_line(format_message(kIgnoredOverride, env_name));
  }
  return std::string(default_url);
}

std::string google_auth_url() {
  return endpoint_url("ARVELLE_GOOGLE_AUTH_URL", "https://accounts.google.com/o/oauth2/v2/auth");
}
std::string google_token_url() { return endpoint_url("ARVELLE_GOOGLE_TOKEN_URL", "https://oauth2.googleapis.com/token"); }
std::string google_revoke_url() {
  return endpoint_url("ARVELLE_GOOGLE_REVOKE_URL", "https://oauth2.googleapis.com/revoke");
}
std::string google_userinfo_url() {
  return endpoint_url("ARVELLE_GOOGLE_USERINFO_URL", "https://www.googleapis.com/oauth2/v2/userinfo");
}
std::string anthropic_messages_url() {
  return endpoint_url("ARVELLE_ANTHROPIC_URL", "https://api.anthropic.com/v1/messages");
}
std::string openai_chat_url() {
  return endpoint_url("ARVELLE_OPENAI_URL", "https://api.openai.com/v1/chat/completions");
}

}  // namespace arvelle
