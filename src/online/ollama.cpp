#include "online/ollama.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "shell/http_client.hpp"

namespace arvelle {
namespace {

constexpr std::string_view kErrorPrefix = "Ollama error: ";
constexpr std::string_view kEmptyReply = "Ollama error: empty streamed response";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

constexpr std::chrono::seconds kChatConnectLimit{15};
constexpr std::chrono::seconds kChatReadLimit{600};
constexpr std::chrono::seconds kListLimit{15};

// How long a chat may go without a byte from the server; settable for tests.
std::chrono::seconds chat_read_limit() {
  if (const char* value = std::getenv("ARVELLE_OLLAMA_READ_TIMEOUT_SECS"); value && *value) {
    char* end = nullptr;
    const long seconds = std::strtol(value, &end, 10);
    if (*end == '\0' && seconds > 0) return std::chrono::seconds(seconds);
  }
  return kChatReadLimit;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Finds message.content of one streamed line without building the document:
// the stream can be long, and only this one string of each line matters.
// As in a parsed document, the last member of a name wins.
class ContentFinder : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> found;

  bool null() override { return other_value(); }
  bool boolean(bool) override { return other_value(); }
  bool number_integer(number_integer_t) override { return other_value(); }
  bool number_unsigned(number_unsigned_t) override { return other_value(); }
  bool number_float(number_float_t, const string_t&) override { return other_value(); }
  bool binary(binary_t&) override { return other_value(); }
  bool string(string_t& value) override {
    if (at_content())
      found = std::move(value);
    else if (at_message())
      found.reset();
    key_.reset();
    return true;
  }
  bool start_object(std::size_t) override {
    if (at_message()) {
      found.reset();
      message_depth_ = depth_ + 1;
    } else if (at_content()) {
      found.reset();
    }
    key_.reset();
    if (++depth_ == 1) top_is_object_ = true;
    return true;
  }
  bool end_object() override {
    if (depth_ == message_depth_) message_depth_ = 0;
    --depth_;
    key_.reset();
    return true;
  }
  bool start_array(std::size_t) override {
    other_value();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    key_.reset();
    return true;
  }
  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool other_value() {
    if (at_message() || at_content()) found.reset();
    key_.reset();
    return true;
  }
  bool at_message() const { return depth_ == 1 && top_is_object_ && key_ && *key_ == "message"; }
  bool at_content() const { return depth_ == 2 && message_depth_ == 2 && key_ && *key_ == "content"; }

  int depth_ = 0;
  int message_depth_ = 0;
  bool top_is_object_ = false;
  std::optional<std::string> key_;
};

}  // namespace

OJson to_json(const OllamaChatResponse& response) {
  OJson out = OJson::object();
  out["content"] = response.content;
  out["model"] = response.model;
  return out;
}

std::string ollama_base(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

std::uint64_t ollama_context_size(std::string_view prompt) {
  std::uint64_t characters = 0;
  for (unsigned char c : prompt)
    if ((c & 0xC0) != 0x80) ++characters;
  return std::min<std::uint64_t>(std::max<std::uint64_t>(characters / 4, 2048), 30720) + 2048;
}

std::string ollama_chat_body(const OllamaChatRequest& request) {
  // Json keeps members in name order, which is the order the body is written in.
  Json message = Json::object();
  message["content"] = request.prompt;
  if (request.image_base64) message["images"] = Json::array({*request.image_base64});
  message["role"] = "user";
  Json body = Json::object();
  if (request.json) body["format"] = "json";
  body["messages"] = Json::array({message});
  body["model"] = request.model;
  body["options"] = Json{{"num_ctx", ollama_context_size(request.prompt)}};
  body["stream"] = true;
  if (request.think) body["think"] = *request.think;
  return body.dump();
}

Status OllamaStreamReader::take_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_valid_utf8(line)) return fail(std::string(kNotUtf8));
  line = trim(line);
  if (line.empty()) return {};
  ContentFinder finder;
  if (Json::sax_parse(line, &finder, nlohmann::detail::input_format_t::json, true) && finder.found)
    content_ += *finder.found;
  return {};
}

Status OllamaStreamReader::feed(std::string_view bytes) {
  // Whole lines are taken straight from the arriving bytes; only a line cut
  // by the transport waits in pending_ for its rest.
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      pending_.append(bytes);
      return {};
    }
    Status taken;
    if (pending_.empty()) {
      taken = take_line(bytes.substr(0, newline));
    } else {
      pending_.append(bytes.substr(0, newline));
      taken = take_line(pending_);
      pending_.clear();
    }
    if (!taken) return taken;
    bytes.remove_prefix(newline + 1);
  }
  return {};
}

Status OllamaStreamReader::finish() {
  if (pending_.empty()) return {};
  auto taken = take_line(pending_);
  pending_.clear();
  return taken;
}

Result<OllamaChatResponse> ollama_chat(const OllamaChatRequest& request) {
  HttpRequest http;
  http.method = "POST";
  http.url = ollama_base(request.base_url) + "/api/chat";
  http.headers = {{"Content-Type", "application/json"}};
  http.body = ollama_chat_body(request);
  http.connect_timeout = kChatConnectLimit;
  http.stall_timeout = chat_read_limit();

  OllamaStreamReader reader;
  std::string stream_error;
  auto status = http_stream(http, [&](std::string_view bytes) {
    if (auto fed = reader.feed(bytes); !fed) {
      stream_error = fed.error();
      return false;
    }
    return true;
  });
  if (!stream_error.empty()) return fail(std::string(kErrorPrefix) + stream_error);
  if (!status) return fail(std::string(kErrorPrefix) + status.error().text);
  if (auto finished = reader.finish(); !finished) return fail(std::string(kErrorPrefix) + finished.error());
  if (reader.content().empty()) return fail(std::string(kEmptyReply));
  return OllamaChatResponse{reader.content(), request.model};
}

Result<std::vector<std::string>> ollama_list_models(std::string_view base_url) {
  HttpRequest http;
  http.url = ollama_base(base_url) + "/api/tags";
  http.total_timeout = kListLimit;
  auto reply = http_send(http);
  if (!reply) return fail(std::string(kErrorPrefix) + reply.error().text);
  Json document;
  try {
    document = Json::parse(reply->body);
  } catch (const Json::exception& e) {
    return fail(std::string(kErrorPrefix) + e.what());
  }
  std::vector<std::string> names;
  auto models = document.is_object() ? document.find("models") : document.end();
  if (models == document.end() || !models->is_array()) return names;
  for (const auto& model : *models) {
    if (!model.is_object()) continue;
    auto name = model.find("name");
    if (name != model.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

}  // namespace arvelle
