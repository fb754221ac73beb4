// Whether a hosted AI provider (Anthropic "claude", OpenAI "openai") accepts
// an API key and model: the smallest possible request, one token at most.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace arvelle {

struct AiConnTestResult {
  bool ok = false;
  std::optional<std::uint16_t> status;
  std::optional<std::string> error;
};
OJson to_json(const AiConnTestResult& result);

// The probe body, members in name order.
std::string provider_probe_body(std::string_view model);

AiConnTestResult test_ai_provider_connection(std::string_view provider, std::string_view api_key,
                                             std::string_view model);

}  // namespace arvelle
