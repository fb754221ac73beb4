#include "online/ollama.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/text.hpp"
#include "shell/http_client.hpp"

namespace arvelle {
namespace {

constexpr std::string_view kErrorPrefix = "Ollama error: ";
constexpr std::string_view kEmptyReply = "Ollama error: empty streamed response";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kLineTooLong = "a streamed line is longer than 16 MiB";
static_assert(kMaxJsonDepth == 512, "the message names the depth");
static_assert(kOllamaMaxLineBytes == std::size_t{16} << 20, "the message names the bound");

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

// Most of a reply is ASCII: runs of it are passed over eight bytes at a time
// and only the rest is decoded.
bool line_is_utf8(std::string_view line) {
  size_t i = 0;
  for (; i + 8 <= line.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, line.data() + i, sizeof word);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < line.size() && static_cast<unsigned char>(line[i]) < 0x80) ++i;
  return i == line.size() || is_valid_utf8(line.substr(i));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Reads one streamed line as JSON and finds message.content, without
// building the document: a reply can run to many megabytes, and of each line
// only this one string matters. The line must be one well-formed JSON value
// (as a JSON reader would accept it) or it counts as no content; as in a
// parsed document, the last member of a name wins. The line is known to be
// valid UTF-8.
class ContentScanner {
 public:
  explicit ContentScanner(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  // The content of a well-formed line as it is written there, quotes and
  // escapes included; nothing for a line that is not JSON or has no string
  // message.content. A view into the line.
  std::optional<std::string_view> scan() {
    skip_space();
    if (!value(0, Role::Top)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return found_;
  }

  // Appends the text of a string that scan() found to `out`.
  static void decode(std::string_view quoted, GrowingText& out) { (void)ContentScanner(quoted).string(&out); }

 private:
  enum class Role { Other, Top, Message, Content };
  static constexpr int kMaxDepth = 128;

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool value(int depth, Role role) {
    if (p_ >= end_ || depth > kMaxDepth) return false;
    const char c = *p_;
    if (c == '{') return object(depth, role);
    if (role == Role::Message || role == Role::Content) found_.reset();
    if (c == '"') {
      // The text is decoded only once the whole line is known to be good.
      const char* start = p_;
      if (!string(static_cast<std::string*>(nullptr))) return false;
      if (role == Role::Content) found_ = std::string_view(start, static_cast<size_t>(p_ - start));
      return true;
    }
    if (c == '[') return array(depth);
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }

  bool object(int depth, Role role) {
    ++p_;  // '{'
    if (role == Role::Message) found_.reset();  // a later message replaces an earlier one
    if (role == Role::Content) found_.reset();
    skip_space();
    if (take('}')) return true;
    std::string key;
    for (;;) {
      key.clear();
      if (!string(&key)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      Role child = Role::Other;
      if (role == Role::Top && key == "message") child = Role::Message;
      if (role == Role::Message && key == "content") child = Role::Content;
      if (!value(depth + 1, child)) return false;
      skip_space();
      if (take('}')) return true;
      if (!take(',')) return false;
      skip_space();
    }
  }

  bool array(int depth) {
    ++p_;  // '['
    skip_space();
    if (take(']')) return true;
    for (;;) {
      if (!value(depth + 1, Role::Other)) return false;
      skip_space();
      if (take(']')) return true;
      if (!take(',')) return false;
      skip_space();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }

  bool number() {
    take('-');
    if (take('0')) {
      if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return false;
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hex_value(p_[i]);
      if (v < 0) return false;
      out = out * 16 + static_cast<unsigned>(v);
    }
    p_ += 4;
    return true;
  }
  template <class Out>
  static void append_utf8(Out& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A string; its decoded text goes to `out` when given.
  template <class Out>
  bool string(Out* out) {
    if (!take('"')) return false;
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (out) out->append(std::string_view(run, static_cast<size_t>(p_ - run)));
      if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_++ == '"') return true;
      if (p_ >= end_) return false;
      const char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone trailing surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) append_utf8(*out, cp);
          continue;
        }
        default: return false;
      }
      if (out) out->push_back(plain);
    }
  }

  const char* p_;
  const char* end_;
  std::optional<std::string_view> found_;
};

size_t page_size() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

size_t round_up_to_page(size_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

// The text is handed over this much at a time.
constexpr size_t kHandOverStep = size_t{1} << 20;
constexpr size_t kFirstMapping = size_t{64} << 10;

}  // namespace

OJson to_json(OllamaChatResponse response) {
  OJson out = OJson::object();
  // Room for both members first: a growing ordered object copies the
  // members it holds, and the first is the whole reply.
  out.get_ref<OJson::object_t&>().reserve(2);
  out["content"] = std::move(response.content);
  out["model"] = std::move(response.model);
  return out;
}

GrowingText::~GrowingText() { release(); }

void GrowingText::release() {
  if (mapped_ > 0) ::munmap(data_, mapped_);
  data_ = nullptr;
  mapped_ = 0;
  size_ = 0;
}

void GrowingText::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > mapped_ - size_) {
    // Anonymous pages: only those written to take memory, and remapping
    // them to a larger range moves no byte.
    const size_t wanted = round_up_to_page(std::max(size_ + bytes.size(), mapped_ ? mapped_ * 2 : kFirstMapping));
    void* grown = mapped_ > 0 ? ::mremap(data_, mapped_, wanted, MREMAP_MAYMOVE)
                              : ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    mapped_ = wanted;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

std::string GrowingText::take() {
  std::string out;
  if (size_ > 0) {
    // Copied from the end back, giving up the pages already copied as it
    // goes, so the text is never held twice over.
    // Reserved first: GCC 12 hands the operation the grown capacity, not the
    // size asked for, when resize_and_overwrite itself has to allocate.
    out.reserve(size_);
    out.resize_and_overwrite(size_, [this](char* to, size_t) {
      const size_t size = size_;
      size_t left = size;
      while (left > 0) {
        const size_t step = std::min(left, kHandOverStep);
        left -= step;
        std::memcpy(to + left, data_ + left, step);
        const size_t keep = round_up_to_page(left);
        if (keep < mapped_) {
          ::munmap(data_ + keep, mapped_ - keep);
          mapped_ = keep;
        }
      }
      return size;
    });
  }
  release();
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
  if (!line_is_utf8(line)) return fail(std::string(kNotUtf8));
  line = trim(line);
  if (line.empty()) return {};
  if (auto quoted = ContentScanner(line).scan()) ContentScanner::decode(*quoted, content_);
  return {};
}

Status OllamaStreamReader::feed(std::string_view bytes) {
  // Whole lines are taken straight from the arriving bytes; only a line cut
  // by the transport waits in pending_ for its rest.
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const size_t line_bytes = newline == std::string_view::npos ? bytes.size() : newline;
    if (line_bytes > kOllamaMaxLineBytes - pending_.size()) return fail(std::string(kLineTooLong));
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
  http.max_body_bytes = kOllamaMaxReplyBytes;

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
  if (reader.empty()) return fail(std::string(kEmptyReply));
  return OllamaChatResponse{reader.take_content(), request.model};
}

Result<std::vector<std::string>> ollama_list_models(std::string_view base_url) {
  HttpRequest http;
  http.url = ollama_base(base_url) + "/api/tags";
  http.total_timeout = kListLimit;
  auto reply = http_send(http);
  if (!reply) return fail(std::string(kErrorPrefix) + reply.error().text);
  // Checked before parsing: a reader builds every level it opens, so a few
  // megabytes of brackets would take gigabytes.
  if (json_nesting_exceeds(reply->body)) return fail(std::string(kErrorPrefix) + nesting_too_deep_message());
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
