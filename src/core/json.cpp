#include "core/json.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/text.hpp"

namespace arvelle {

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

namespace {

// Collects the written text and hands it to the stream in large pieces: an
// answer of a million small values costs a few hundred stream calls, not
// millions. Nothing here allocates.
class BlockOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit BlockOutput(std::FILE* out) : out_(out) {}
  BlockOutput(const BlockOutput&) = delete;
  BlockOutput& operator=(const BlockOutput&) = delete;
  ~BlockOutput() override { flush(); }

  void write_character(char c) override {
    if (used_ == sizeof block_) flush();
    block_[used_++] = c;
  }
  void write_characters(const char* s, std::size_t length) override {
    if (length == 0) return;  // `s` may then be null
    if (length > sizeof block_ - used_) {
      flush();
      if (length >= sizeof block_) {
        std::fwrite(s, 1, length, out_);
        written_ += length;
        return;
      }
    }
    std::memcpy(block_ + used_, s, length);
    used_ += length;
  }
  void flush() {
    if (used_ != 0) std::fwrite(block_, 1, used_, out_);
    written_ += used_;
    used_ = 0;
  }
  // Bytes handed to the stream so far, and those still to go.
  std::size_t size() const { return written_ + used_; }

 private:
  std::FILE* out_;
  std::size_t written_ = 0;
  std::size_t used_ = 0;
  char block_[16384];
};

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each byte of `block` that is below 0x20, a quotation mark
// or a backslash: the bytes JSON writes as escapes.
constexpr std::uint64_t escape_bytes(std::uint64_t block) {
  const std::uint64_t quote = block ^ (kOnes * '"');
  const std::uint64_t backslash = block ^ (kOnes * '\\');
  const std::uint64_t below = (block & ~kHighs) + kOnes * (0x80 - 0x20);
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ~below) & ~block & kHighs;
}

// The compact serialiser's own output, written in long runs. Text that is
// UTF-8 is copied through with only '"', '\\' and bytes below 0x20 escaped,
// exactly as the library escapes them without ensure_ascii; whatever else
// (text that is not UTF-8, floating point numbers, binary values) is left
// to the library's serialiser, so its wording and replacement characters
// stay its own.
class FastWriter {
 public:
  explicit FastWriter(std::FILE* out) : output_(out) {}

  void value(const OJson& v) {
    switch (v.type()) {
      case OJson::value_t::object: {
        const auto& object = v.get_ref<const OJson::object_t&>();
        output_.write_character('{');
        bool first = true;
        for (const auto& [key, item] : object) {
          if (!first) output_.write_character(',');
          first = false;
          if (!text(key)) library().dump(OJson(key), false, false, 0);
          output_.write_character(':');
          value(item);
        }
        output_.write_character('}');
        return;
      }
      case OJson::value_t::array: {
        const auto& array = v.get_ref<const OJson::array_t&>();
        output_.write_character('[');
        bool first = true;
        for (const auto& item : array) {
          if (!first) output_.write_character(',');
          first = false;
          value(item);
        }
        output_.write_character(']');
        return;
      }
      case OJson::value_t::string:
        if (!text(v.get_ref<const OJson::string_t&>())) library().dump(v, false, false, 0);
        return;
      case OJson::value_t::number_integer: number(v.get<std::int64_t>()); return;
      case OJson::value_t::number_unsigned: number(v.get<std::uint64_t>()); return;
      case OJson::value_t::boolean:
        if (v.get<bool>())
          output_.write_characters("true", 4);
        else
          output_.write_characters("false", 5);
        return;
      case OJson::value_t::null: output_.write_characters("null", 4); return;
      case OJson::value_t::binary:
        if (const auto* text = prewritten_text(v)) {
          output_.write_characters(reinterpret_cast<const char*>(text->data()), text->size());
          return;
        }
        if (auto writer = take_answer_writer(v)) {
          writer->write([this](std::string_view piece) { output_.write_characters(piece.data(), piece.size()); });
          return;
        }
        library().dump(v, false, false, 0);
        return;
      default: library().dump(v, false, false, 0); return;
    }
  }

  std::size_t size() const { return output_.size(); }

 private:
  // Writes `s` quoted and escaped; false, having written nothing, when it
  // is not UTF-8.
  bool text(std::string_view s) {
    if (!is_valid_utf8(s)) return false;
    put_json_string(s, [this](std::string_view piece) { output_.write_characters(piece.data(), piece.size()); });
    return true;
  }

  template <typename Number>
  void number(Number n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    output_.write_characters(digits, static_cast<std::size_t>(end - digits));
  }

  // Made on first use: most answers never need it.
  nlohmann::detail::serializer<OJson>& library() {
    if (!library_) {
      // An empty owner: the adapter points at the output on this frame.
      library_.emplace(nlohmann::detail::output_adapter_t<char>(std::shared_ptr<void>(), &output_), ' ',
                       OJson::error_handler_t::replace);
    }
    return *library_;
  }

  BlockOutput output_;
  std::optional<nlohmann::detail::serializer<OJson>> library_;
};

// The binary subtype that marks a prewritten answer ('J').
constexpr std::uint64_t kPrewrittenSubtype = 0x4A;
// And the one that marks a streamed answer ('S'): its bytes are the number
// under which the writer waits to be taken.
constexpr std::uint64_t kStreamedSubtype = 0x53;

// The writers of streamed answers not yet written, by number. Kept for the
// life of the process: shells may still write while static objects are
// destroyed at exit.
struct WaitingWriters {
  std::mutex mutex;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::unique_ptr<AnswerWriter>> by_number;
};
WaitingWriters& waiting_writers() {
  static auto* writers = new WaitingWriters;
  return *writers;
}

}  // namespace

std::size_t next_json_escape(std::string_view s, std::size_t from) {
  std::size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t block;
    std::memcpy(&block, s.data() + i, 8);
    if (escape_bytes(block) != 0) break;
  }
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == '"' || b == '\\') return i;
  }
  return s.size();
}

std::string_view json_escape(unsigned char byte, char (&buffer)[6]) {
  static constexpr char kHex[] = "0123456789abcdef";
  buffer[0] = '\\';
  switch (byte) {
    case '"': buffer[1] = '"'; return {buffer, 2};
    case '\\': buffer[1] = '\\'; return {buffer, 2};
    case '\b': buffer[1] = 'b'; return {buffer, 2};
    case '\t': buffer[1] = 't'; return {buffer, 2};
    case '\n': buffer[1] = 'n'; return {buffer, 2};
    case '\f': buffer[1] = 'f'; return {buffer, 2};
    case '\r': buffer[1] = 'r'; return {buffer, 2};
    default:
      buffer[1] = 'u';
      buffer[2] = buffer[3] = '0';
      buffer[4] = kHex[byte >> 4];
      buffer[5] = kHex[byte & 0xF];
      return {buffer, 6};
  }
}

OJson prewritten_json(std::vector<std::uint8_t> text) {
  return OJson::binary(std::move(text), kPrewrittenSubtype);
}

const std::vector<std::uint8_t>* prewritten_text(const OJson& value) {
  if (!value.is_binary()) return nullptr;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kPrewrittenSubtype) return nullptr;
  return &bytes;
}

OJson streamed_json(std::unique_ptr<AnswerWriter> writer) {
  auto& waiting = waiting_writers();
  std::uint64_t number;
  {
    std::lock_guard lock(waiting.mutex);
    number = waiting.next++;
    waiting.by_number.emplace(number, std::move(writer));
  }
  std::vector<std::uint8_t> bytes(sizeof number);
  std::memcpy(bytes.data(), &number, sizeof number);
  return OJson::binary(std::move(bytes), kStreamedSubtype);
}

std::unique_ptr<AnswerWriter> take_answer_writer(const OJson& value) {
  if (!value.is_binary()) return nullptr;
  const auto& bytes = value.get_binary();
  std::uint64_t number;
  if (!bytes.has_subtype() || bytes.subtype() != kStreamedSubtype || bytes.size() != sizeof number) return nullptr;
  std::memcpy(&number, bytes.data(), sizeof number);
  auto& waiting = waiting_writers();
  std::lock_guard lock(waiting.mutex);
  const auto found = waiting.by_number.find(number);
  if (found == waiting.by_number.end()) return nullptr;
  auto writer = std::move(found->second);
  waiting.by_number.erase(found);
  return writer;
}

std::size_t write_json(std::FILE* out, const OJson& value) {
  // UTF-8 text, integers and containers are written without allocating.
  FastWriter writer(out);
  writer.value(value);
  return writer.size();
}

bool json_nesting_exceeds(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

std::string nesting_too_deep_message() {
  return "the document nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

}  // namespace arvelle
