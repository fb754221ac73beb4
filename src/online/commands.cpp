// Commands of the online accounts and AI services: Google sign-in and
// tokens, Ollama chat and model list, and the AI provider connection test.
#include "core/command_tables.hpp"
#include "online/ollama.hpp"
#include "online/provider_test.hpp"

namespace arvelle {
namespace {

Result<OJson> ollama_chat_command(App&, const Args& args) {
  OllamaChatRequest request;
  request.base_url = args.string("baseUrl");
  request.model = args.string("model");
  request.prompt = args.string("prompt");
  request.image_base64 = args.optional_string("imageBase64");
  request.json = args.optional_bool("json").value_or(false);
  request.think = args.optional_bool("think");
  auto reply = ollama_chat(request);
  if (!reply) return fail(reply.error());
  return to_json(*reply);
}

Result<OJson> ollama_list_models_command(App&, const Args& args) {
  auto names = ollama_list_models(args.string("baseUrl"));
  if (!names) return fail(names.error());
  return OJson(*names);
}

Result<OJson> test_ai_provider_connection_command(App&, const Args& args) {
  return to_json(test_ai_provider_connection(args.string("provider"), args.string("apiKey"), args.string("model")));
}

}  // namespace

CommandTable online_commands() {
  return {
      {"ollama_chat",
       Mode::Blocking,
       {{"baseUrl", ArgKind::String},
        {"model", ArgKind::String},
        {"prompt", ArgKind::String},
        {"imageBase64", ArgKind::String, true},
        {"json", ArgKind::Bool, true},
        {"think", ArgKind::Bool, true}},
       join::reject("Ollama error: {}"),
       ollama_chat_command},
      {"ollama_list_models", Mode::Sync, {{"baseUrl", ArgKind::String}}, nullptr, ollama_list_models_command},
      {"test_ai_provider_connection",
       Mode::Blocking,
       {{"provider", ArgKind::String}, {"apiKey", ArgKind::String}, {"model", ArgKind::String}},
       join::answer(to_json(AiConnTestResult{false, std::nullopt, "task join error"})),
       test_ai_provider_connection_command},
  };
}

}  // namespace arvelle
