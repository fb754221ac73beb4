// The local Ollama server: one chat message (optionally with one image)
// answered as a stream of NDJSON lines, and the list of installed models.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace arvelle {

struct OllamaChatResponse {
  std::string content;
  std::string model;
};
OJson to_json(const OllamaChatResponse& response);

struct OllamaChatRequest {
  std::string base_url;
  std::string model;
  std::string prompt;
  std::optional<std::string> image_base64;
  bool json = false;
  std::optional<bool> think;
};

// The base URL without its trailing slashes.
std::string ollama_base(std::string_view base_url);
// The context size for a prompt: its characters / 4, kept within 2048 and
// 30720, plus 2048 for the answer.
std::uint64_t ollama_context_size(std::string_view prompt);
// The request body, members in name order.
std::string ollama_chat_body(const OllamaChatRequest& request);

// Collects the reply text of a streamed chat answer: lines of JSON, split
// anywhere by the transport. Only the text so far and one partial line are
// kept.
class OllamaStreamReader {
 public:
  // A line that is not UTF-8 ends the reading with the error.
  Status feed(std::string_view bytes);
  // The end of the body: the last line needs no line end.
  Status finish();
  const std::string& content() const { return content_; }
  std::string take_content() && { return std::move(content_); }

 private:
  Status take_line(std::string_view line);
  std::string pending_;
  std::string content_;
};

Result<OllamaChatResponse> ollama_chat(const OllamaChatRequest& request);
Result<std::vector<std::string>> ollama_list_models(std::string_view base_url);

}  // namespace arvelle
