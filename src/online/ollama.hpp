// The local Ollama server: one chat message (optionally with one image)
// answered as a stream of NDJSON lines, and the list of installed models.
#pragma once

#include <cstddef>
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
// Takes the response by value: a reply can be large, and a caller done with
// it moves it in rather than copying the text.
OJson to_json(OllamaChatResponse response);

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

// How long one streamed line may grow, and how many bytes a whole streamed
// answer may run to. A real answer is a few hundred kilobytes at most.
inline constexpr std::size_t kOllamaMaxLineBytes = std::size_t{16} << 20;
inline constexpr std::size_t kOllamaMaxReplyBytes = std::size_t{256} << 20;

// Text that grows a piece at a time, to any size, without ever copying what
// it holds: its pages are remapped as it grows, not moved. Handing the text
// over as a string costs one small step more than the text itself, never a
// second copy of it.
class GrowingText {
 public:
  GrowingText() = default;
  ~GrowingText();
  GrowingText(const GrowingText&) = delete;
  GrowingText& operator=(const GrowingText&) = delete;

  void append(std::string_view bytes);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The text as a string; leaves this empty.
  std::string take();

 private:
  void release();
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

// Collects the reply text of a streamed chat answer: lines of JSON, split
// anywhere by the transport. Only the text so far and one partial line are
// kept.
class OllamaStreamReader {
 public:
  // A line that is not UTF-8, or one longer than kOllamaMaxLineBytes, ends
  // the reading with the error.
  Status feed(std::string_view bytes);
  // The end of the body: the last line needs no line end.
  Status finish();
  bool empty() const { return content_.empty(); }
  std::string take_content() { return content_.take(); }

 private:
  Status take_line(std::string_view line);
  std::string pending_;
  GrowingText content_;
};

Result<OllamaChatResponse> ollama_chat(const OllamaChatRequest& request);
Result<std::vector<std::string>> ollama_list_models(std::string_view base_url);

}  // namespace arvelle
