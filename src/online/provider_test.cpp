/*
 * Checks a hosted AI provider's key and model with one minimal POST. The body is capped at one
 * token, the URL and auth headers are chosen by provider name, and only the HTTP status is asked
 * for. The result carries ok, the status when one came back, and an error text otherwise.
 */
#include "online/provider_test.hpp"

#include "core/text.hpp"
#include "online/endpoints.hpp"
#include "shell/http_client.hpp"

namespace arvelle {
namespace {

constexpr std::string_view kUnknownProvider = "unknown provider: {}";
constexpr std::chrono::seconds kProbeLimit{15};

}  // namespace

OJson to_json(const AiConnTestResult& result) {
  OJson out = OJson::object();
  out["ok"] = result.ok;
  // A missing status or error is written as JSON null, so every key is always present.
  out["status"] = result.status ? OJson(*result.status) : OJson(nullptr);
  out["error"] = result.error ? OJson(*result.error) : OJson(nullptr);
  return out;
}

std::string provider_probe_body(std::string_view model) {
  Json body = Json::object();
  body["max_tokens"] = 1;
  body["messages"] = Json::array({Json{{"content", "hi"}, {"role", "user"}}});
  body["model"] = std::string(model);
  return body.dump();
}

AiConnTestResult test_ai_provider_connection(std::string_view provider, std::string_view api_key,
                                             std::string_view model) {
  HttpRequest request;
  request.method = "POST";
  request.body = provider_probe_body(model);
  request.total_timeout = kProbeLimit;
  if (provider == "claude") {
    request.url = anthropic_messages_url();
    request.headers = {{"x-api-key", std::string(api_key)},
                       {"anthropic-version", "2023-06-01"},
                       {"content-type", "application/json"}};
  } else if (provider == "openai") {
    request.url = openai_chat_url();
    request.headers = {{"authorization", "Bearer " + std::string(api_key)}, {"content-type", "application/json"}};
  } else {
    // An unknown provider name is answered without any request being sent.
    return {false, std::nullopt, format_message(kUnknownProvider, provider)};
  }
  // Only the status matters: the exchange ends with the answer's headers.
  auto status = http_status(request);
  // Any status below 400 counts as accepted: 200 gives ok true, and 401 gives ok false with status
  // 401 and no error text.
  if (status) return {*status < 400, static_cast<std::uint16_t>(*status), std::nullopt};
  // A failure that still carries a status is reported like a rejected status, without its text;
  // only a failure with no status gives an error text.
  if (status.error().status) return {false, static_cast<std::uint16_t>(*status.error().status), std::nullopt};
  return {false, std::nullopt, status.error().text};
}

}  // namespace arvelle
