#include "core/json_reader.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

// RapidJSON's sizes are 32-bit unless told otherwise; a line may be longer.
#define RAPIDJSON_NO_SIZETYPEDEFINE
namespace rapidjson {
using SizeType = std::size_t;
}
#if defined(__SSE4_2__)
#define RAPIDJSON_SSE42
#elif defined(__SSE2__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace arvelle {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// strtod in the C locale, as nlohmann does: underflow gives zero or a
// subnormal, overflow infinity.
double c_strtod(std::string_view token) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string text(token);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// How the reader is run: in place (strings decoded in the copy), without
// recursion, numbers handed over as their text.
constexpr unsigned kReadFlags =
    rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// Builds the nlohmann value from the reader's events, keeps count of the
// nesting (values deeper than the bound are read but not built) and notes
// where each top-level member's value stands in the text.
//
// The text is read in place from a copy: strings, names and numbers come
// as pointers into that copy, where they stand (a string's just after its
// opening quote). Brackets come before the stream steps past them, and
// literals after, so every value's first byte is known; a top-level
// member's value ends before the ',' or '}' that follows it.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  Builder(std::string_view text, std::size_t base, const char* copy, rapidjson::InsituStringStream& stream,
          std::size_t max_depth, JsonDocument& doc)
      : text_(text), base_(base), copy_(copy), stream_(stream), max_depth_(max_depth), doc_(doc) {}

  bool Null() { return scalar(Json(nullptr), at() - 4); }
  bool Bool(bool b) { return scalar(Json(b), at() - (b ? 4 : 5)); }
  bool RawNumber(const char* s, std::size_t length, bool) {
    const std::size_t begin = in_text(s);
    Json number;
    if (!convert_number(text_.substr(begin, length), number)) return false;
    return scalar(std::move(number), begin);
  }
  bool String(const char* s, std::size_t length, bool) {
    if (!valid_utf8(s, length)) return false;
    if (skip_from_ != 0) return true;
    return scalar(Json(std::string(s, length)), in_text(s) - 1);
  }
  bool Key(const char* s, std::size_t length, bool) {
    if (!valid_utf8(s, length)) return false;
    if (skip_from_ != 0) return true;
    if (depth_ == 1) end_member(in_text(s) - 1);
    keys_.back().assign(s, length);
    return true;
  }
  bool StartObject() { return open(Json::object()); }
  bool StartArray() { return open(Json::array()); }
  bool EndObject(std::size_t) { return close(); }
  bool EndArray(std::size_t) { return close(); }

  bool too_deep() const { return too_deep_; }
  Json take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  std::size_t at() { return base_ + stream_.Tell(); }
  std::size_t in_text(const char* s) const { return base_ + static_cast<std::size_t>(s - copy_); }

  bool fail(std::string what) {
    error_ = std::move(what);
    return false;
  }

  // The last top-level member placed ends before `next` (its ',' or the
  // object's '}'), and the blanks around a ','.
  void end_member(std::size_t next) {
    if (!span_open_) return;
    span_open_ = false;
    std::size_t p = next;
    while (is_space(text_[p - 1])) --p;
    if (text_[p - 1] == ',') --p;
    while (is_space(text_[p - 1])) --p;
    doc_.members.back().second->end = p;
  }

  // Strings are checked once decoded, where the reader's own check would
  // take them a byte at a time: the bytes of the text pass through
  // unchanged, and escapes add whole sequences, except "\udc00" alone, which
  // the reader decodes to the bytes of a surrogate (not UTF-8, and refused
  // by nlohmann as an escape).
  bool valid_utf8(const char* s, std::size_t length) {
    const char* p = s;
    const char* end = s + length;
    for (;;) {
#if defined(__SSE2__)
      while (end - p >= 16) {
        const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (high != 0) {
          p += __builtin_ctz(static_cast<unsigned>(high));
          break;
        }
        p += 16;
      }
#endif
      while (p != end && static_cast<unsigned char>(*p) < 0x80) ++p;
      if (p == end) return true;
      // One sequence by RapidJSON's rules (those of RFC 3629); the end of
      // the bytes reads as NUL, which no sequence continues with.
      rapidjson::MemoryStream in(p, static_cast<std::size_t>(end - p));
      struct Nowhere {
        void Put(char) {}
      } out;
      if (!rapidjson::UTF8<>::Validate(in, out)) return fail("invalid UTF-8 in a string");
      p += in.Tell();
    }
  }

  bool convert_number(std::string_view token, Json& out) {
    // As nlohmann: an integer that fits is unsigned when not negative and
    // signed when negative; anything else is a float.
    if (token.find_first_of(".eE") == std::string_view::npos) {
      const char* b = token.data();
      const char* e = b + token.size();
      if (token.front() == '-') {
        std::int64_t v;
        if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) return out = v, true;
      } else {
        std::uint64_t v;
        if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) return out = v, true;
      }
    }
    const double v = c_strtod(token);
    if (!std::isfinite(v)) return fail("number overflow");
    out = v;
    return true;
  }

  bool open(Json container) {
    const std::size_t begin = at();
    ++depth_;
    if (skip_from_ != 0) return true;
    if (depth_ == 2) value_begin_ = begin;
    if (depth_ > max_depth_) {
      // Read on to judge the text, build nothing until it closes.
      skip_from_ = depth_;
      too_deep_ = true;
      member_too_deep_ = true;
      return true;
    }
    open_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }

  bool close() {
    if (skip_from_ != 0) {
      if (depth_-- == skip_from_) {
        skip_from_ = 0;
        placed(std::nullopt);
      }
      return true;
    }
    if (depth_ == 1) end_member(at());
    Json done = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    --depth_;
    return placed(std::move(done));
  }

  bool scalar(Json value, std::size_t begin) {
    if (skip_from_ != 0) return true;
    if (depth_ == 1) value_begin_ = begin;
    return placed(std::move(value));
  }

  // A value is complete in the container at depth_; none when it was left
  // out.
  bool placed(std::optional<Json> value) {
    if (depth_ == 0) {
      if (value) root_ = std::move(*value);
      return true;
    }
    Json& container = open_.back();
    if (depth_ == 1) {
      // At the top, a member or element with anything too deep inside is
      // left out whole.
      if (member_too_deep_) value.reset();
      member_too_deep_ = false;
      if (container.is_object()) {
        std::optional<JsonDocument::Span> span;
        if (value) span = JsonDocument::Span{value_begin_, 0};
        span_open_ = value.has_value();
        doc_.members.emplace_back(keys_.back(), span);
      }
    }
    if (container.is_array()) {
      if (value) container.get_ref<Json::array_t&>().push_back(std::move(*value));
      return true;
    }
    // The last of duplicate names wins, as with nlohmann.
    auto& object = container.get_ref<Json::object_t&>();
    if (value)
      object.insert_or_assign(std::move(keys_.back()), std::move(*value));
    else
      object.erase(keys_.back());
    return true;
  }

  std::string_view text_;
  std::size_t base_;
  const char* copy_;
  rapidjson::InsituStringStream& stream_;
  std::size_t max_depth_;
  JsonDocument& doc_;

  std::size_t depth_ = 0;      // containers open, built or not
  std::size_t skip_from_ = 0;  // depth of the too-deep container being read, 0 when none
  bool too_deep_ = false;
  bool member_too_deep_ = false;  // within the current top-level member
  std::size_t value_begin_ = 0;   // of the current top-level member
  bool span_open_ = false;        // the last member's span waits for its end
  std::vector<Json> open_;         // the containers being built, outermost first
  std::vector<std::string> keys_;  // the name of each one's pending member
  Json root_;
  std::string error_;
};
}  // namespace
}  // namespace arvelle

namespace rapidjson {

// The reader's numbers are only scanned here, by the grammar alone: the
// builder converts each one from the text itself, as nlohmann does. RapidJSON's
// own scan works out a value that nobody uses, and on the way refuses a
// number whose digits or exponent pass what a double holds before the value
// is known, though "0e400" is zero and a number just under the largest
// double fits. What is not a number gets RapidJSON's own error, at its
// offset.
template <>
template <>
void GenericReader<UTF8<>, UTF8<>, CrtAllocator>::ParseNumber<arvelle::kReadFlags, InsituStringStream,
                                                              arvelle::Builder>(InsituStringStream& is,
                                                                                arvelle::Builder& handler) {
  // A local cursor: the stream's own, read through a reference, would be
  // loaded again after every byte looked at.
  char* const head = is.src_;
  char* p = head;
  auto digit = [&p] { return *p >= '0' && *p <= '9'; };
  auto digits = [&p, &digit] {
    while (digit()) ++p;
  };
  auto offset = [&is](const char* at) { return static_cast<std::size_t>(at - is.head_); };
  if (*p == '-') ++p;
  if (*p == '0')
    ++p;
  else if (digit())
    digits();
  else
    RAPIDJSON_PARSE_ERROR(kParseErrorValueInvalid, offset(p));
  if (*p == '.') {
    ++p;
    if (!digit()) RAPIDJSON_PARSE_ERROR(kParseErrorNumberMissFraction, offset(p));
    digits();
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!digit()) RAPIDJSON_PARSE_ERROR(kParseErrorNumberMissExponent, offset(p));
    digits();
  }
  is.src_ = p;
  if (!handler.RawNumber(head, static_cast<std::size_t>(p - head), false))
    RAPIDJSON_PARSE_ERROR(kParseErrorTermination, offset(head));
}

}  // namespace rapidjson

namespace arvelle {

std::optional<JsonDocument::Span> JsonDocument::member_span(std::string_view key) const {
  // The last entry of a name is the one the value holds.
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return it->second;
  return std::nullopt;
}

JsonDocument read_json(std::string_view text, std::size_t max_depth) {
  JsonDocument doc;
  // nlohmann's parser skips a UTF-8 byte order mark.
  const std::size_t base = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const std::size_t size = text.size() - base;
  // The reader decodes strings in place, in a copy that ends with NUL and
  // room for its 16-byte loads past the last string.
  constexpr std::size_t kPadding = 32;
  const std::unique_ptr<char[]> buffer(new char[size + kPadding]);
  if (size != 0) std::memcpy(buffer.get(), text.data() + base, size);  // an empty view may hold no pointer
  std::memset(buffer.get() + size, 0, kPadding);
  // RapidJSON's 16-byte string scan lets the control characters 0x1A to
  // 0x1F through (it compares with 0x19); they are not JSON anywhere. A
  // NUL byte ends the text for both readers.
  if (const std::size_t at = std::strcspn(buffer.get(), "\x1A\x1B\x1C\x1D\x1E\x1F"); buffer[at] != '\0') {
    doc.error = "control character at byte " + std::to_string(base + at);
    return doc;
  }
  rapidjson::InsituStringStream stream(buffer.get());
  Builder builder(text, base, buffer.get(), stream, max_depth, doc);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kReadFlags>(stream, builder);
  if (result) {
    doc.value = builder.take_root();
    doc.status = builder.too_deep() ? JsonDocument::Status::TooDeep : JsonDocument::Status::Ok;
    return doc;
  }
  doc.error = (builder.error().empty() ? std::string(rapidjson::GetParseError_En(result.Code())) : builder.error()) +
              " at byte " + std::to_string(base + result.Offset());
  doc.members.clear();
  doc.value = nullptr;
  return doc;
}

}  // namespace arvelle
