#include "core/json.hpp"

#include <memory>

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

class FileOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit FileOutput(std::FILE* out) : out_(out) {}
  void write_character(char c) override { std::fputc(c, out_); }
  void write_characters(const char* s, std::size_t length) override { std::fwrite(s, 1, length, out_); }

 private:
  std::FILE* out_;
};

}  // namespace

void write_json(std::FILE* out, const OJson& value) {
  // The adapter lives on this frame; an empty owner keeps the pointer from
  // allocating, so serialising allocates nothing at all.
  FileOutput file(out);
  nlohmann::detail::output_adapter_t<char> adapter(std::shared_ptr<void>(), &file);
  nlohmann::detail::serializer<OJson> serializer(adapter, ' ', OJson::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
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
