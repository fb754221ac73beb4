// Commands of the online accounts and AI services: Google sign-in and
// tokens, Ollama chat and model list, and the AI provider connection test.
#include "core/command_tables.hpp"
#include "online/google_signin.hpp"
#include "online/google_tokens.hpp"
#include "online/ollama.hpp"
#include "online/provider_test.hpp"

namespace arvelle {
namespace {

// The line used by the keychain command's join handling, with "{}" filled by the error text.
constexpr std::string_view kKeychainJoinErrorLine = "Keychain task join error: {}";

// Dereferenced without a test, so the value must be one that parse_grant accepts. The table ties
// check_grant_argument to every "grant" argument.
GoogleGrant grant_of(const Args& args) { return *parse_grant(args.string("grant")); }

Result<OJson> start_google_oauth_command(App& app, const Args& args) {
  // start_google_oauth's result is converted to JSON as it comes; this command has no failure path
  // of its own.
  return to_json(start_google_oauth(app, grant_of(args)));
}

Result<OJson> get_google_tokens_command(App& app, const Args&) {
  return to_json(get_google_tokens_from_keychain(app));
}

Result<OJson> refresh_google_token_command(App& app, const Args& args) {
  auto refreshed = refresh_google_token(app, grant_of(args));
  if (!refreshed) return fail(refreshed.error());
  return to_json(*refreshed);
}

Result<OJson> revoke_google_token_command(App& app, const Args& args) {
  if (auto revoked = revoke_google_token(app, grant_of(args)); !revoked) return fail(revoked.error());
  // A successful revocation answers JSON null.
  return OJson(nullptr);
}

Result<OJson> ollama_chat_command(App&, const Args& args) {
  OllamaChatRequest request;
  request.base_url = args.string("baseUrl");
  request.model = args.string("model");
  request.prompt = args.string("prompt");
  request.image_base64 = args.optional_string("imageBase64");
  // A missing "json" means false. "think" stays unset when absent, so absent and false remain
  // distinct.
  request.json = args.optional_bool("json").value_or(false);
  request.think = args.optional_bool("think");
  auto reply = ollama_chat(request);
  if (!reply) return fail(reply.error());
  return to_json(std::move(*reply));
}

Result<OJson> ollama_list_models_command(App&, const Args& args) {
  auto names = ollama_list_models(args.string("baseUrl"));
  if (!names) return fail(names.error());
  // The model names are answered as a JSON value built from the list.
  return OJson(*names);
}

Result<OJson> test_ai_provider_connection_command(App&, const Args& args) {
  // The connection test always answers its result record and has no failure path here.
  return to_json(test_ai_provider_connection(args.string("provider"), args.string("apiKey"), args.string("model")));
}

}  // namespace

CommandTable online_commands() {
  // One spec is shared by the four Google commands: a string argument that is not optional and is
  // checked by check_grant_argument.
  const ArgSpec grant{"grant", ArgKind::String, false, check_grant_argument};
  // Each entry gives the command name, how it runs, its arguments, the join handling and the
  // function. Where the join handling is an answer, a failed task still yields a well-formed
  // record: a failed OAuth result, an empty token set, or a failed connection test. Refresh and
  // revoke reject with a message, and the Sync model list has no join handling.
  return {
      {"start_google_oauth", Mode::Blocking, {grant},
       join::answer(to_json(GoogleOAuthResult{false, "", "Task panicked"})), start_google_oauth_command},
      {"get_google_tokens_from_keychain", Mode::Blocking, {},
       join::answer_and_log(to_json(GoogleTokensByGrant{}), std::string(kKeychainJoinErrorLine)),
       get_google_tokens_command},
      {"refresh_google_token", Mode::Blocking, {grant}, join::reject("Task error: {}"), refresh_google_token_command},
      {"revoke_google_token", Mode::Blocking, {grant}, join::reject("Task error: {}"), revoke_google_token_command},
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
