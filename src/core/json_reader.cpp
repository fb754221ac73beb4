#include "core/json_reader.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace arvelle {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when no byte of `w` is a control character, '"', '\\' or outside
// ASCII: such a word is copied without looking at its bytes one by one.
bool plain_word(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return ((w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) == 0;
}

class Reader {
 public:
  Reader(std::string_view text, std::size_t max_depth, JsonDocument& doc)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth), doc_(doc) {}

  void run() {
    // nlohmann's parser skips a UTF-8 byte order mark.
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    Json value;
    bool kept = true;
    if (!read_value(value, 0, kept, true)) return invalid();
    skip_space();
    if (p_ != end_) {
      fail("unexpected text after the value");
      return invalid();
    }
    doc_.value = std::move(value);
    doc_.status = too_deep_ ? JsonDocument::Status::TooDeep : JsonDocument::Status::Ok;
  }

 private:
  void invalid() {
    doc_.status = JsonDocument::Status::Invalid;
    doc_.value = nullptr;
    doc_.members.clear();
  }

  bool fail(std::string_view what) {
    if (doc_.error.empty())
      doc_.error = std::string(what) + " at byte " + std::to_string(static_cast<std::size_t>(p_ - begin_));
    return false;
  }

  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  // `kept` turns false when the value nests too deep and was skipped.
  bool read_value(Json& out, std::size_t depth, bool& kept, bool top = false) {
    skip_space();
    if (p_ == end_) return fail("unexpected end of text");
    switch (*p_) {
      case '{':
      case '[':
        if (depth + 1 > max_depth_) {
          too_deep_ = true;
          kept = false;
          return skip_nested();
        }
        return *p_ == '{' ? read_object(out, depth + 1, top) : read_array(out, depth + 1, top);
      case '"': {
        std::string s;
        if (!read_string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': return read_literal("true", out, Json(true));
      case 'f': return read_literal("false", out, Json(false));
      case 'n': return read_literal("null", out, Json(nullptr));
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return read_number(out);
        return fail("unexpected character");
    }
  }

  bool read_literal(std::string_view word, Json& out, Json value) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return fail("invalid literal");
    p_ += word.size();
    out = std::move(value);
    return true;
  }

  // After the opening bracket: true (and past it) when `close` follows at once.
  bool empty_container(char close) {
    ++p_;
    skip_space();
    if (p_ == end_ || *p_ != close) return false;
    ++p_;
    return true;
  }

  // After a member or element: `closed` when `close` ends the container,
  // otherwise past the ',' before the next one.
  bool next_or_close(char close, bool& closed) {
    skip_space();
    if (p_ == end_) return fail("unexpected end of text");
    closed = *p_ == close;
    if (!closed && *p_ != ',') return fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
    ++p_;
    return true;
  }

  // One member's value or one element. At the top, one with anything too
  // deep inside is left out whole.
  bool read_child(Json& value, std::size_t depth, bool top, bool& kept) {
    kept = true;
    const bool deep_before = too_deep_;
    too_deep_ = false;
    if (!read_value(value, depth, kept)) return false;
    if (top && too_deep_) kept = false;
    too_deep_ = too_deep_ || deep_before;
    return true;
  }

  bool read_object(Json& out, std::size_t depth, bool top) {
    out = Json::object();
    auto& object = out.get_ref<Json::object_t&>();
    if (empty_container('}')) return true;
    for (bool closed = false; !closed;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return fail("expected a member name");
      std::string key;
      if (!read_string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return fail("expected ':'");
      ++p_;
      skip_space();
      const std::size_t value_begin = static_cast<std::size_t>(p_ - begin_);
      Json value;
      bool kept;
      if (!read_child(value, depth, top, kept)) return false;
      if (top) {
        std::optional<JsonDocument::Span> span;
        if (kept) span = JsonDocument::Span{value_begin, static_cast<std::size_t>(p_ - begin_)};
        doc_.members.emplace_back(key, span);
      }
      // The last of duplicate names wins, as with nlohmann.
      if (kept)
        object.insert_or_assign(std::move(key), std::move(value));
      else
        object.erase(key);
      if (!next_or_close('}', closed)) return false;
    }
    return true;
  }

  bool read_array(Json& out, std::size_t depth, bool top) {
    out = Json::array();
    auto& array = out.get_ref<Json::array_t&>();
    if (empty_container(']')) return true;
    for (bool closed = false; !closed;) {
      Json value;
      bool kept;
      if (!read_child(value, depth, top, kept)) return false;
      if (kept) array.push_back(std::move(value));
      if (!next_or_close(']', closed)) return false;
    }
    return true;
  }

  // Steps over a value that nests too deep, without building it: brackets
  // are counted outside strings; the text inside is not judged.
  bool skip_nested() {
    std::size_t depth = 0;
    bool in_string = false;
    for (; p_ != end_; ++p_) {
      const char c = *p_;
      if (in_string) {
        if (c == '\\') {
          if (++p_ == end_) break;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (--depth == 0) {
          ++p_;
          return true;
        }
      }
    }
    return fail("unexpected end of text");
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; p_ stands on the 'u'.
  bool read_hex4(unsigned& code) {
    if (end_ - p_ < 5) return fail("invalid \\u escape");
    code = 0;
    for (int i = 1; i <= 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) return fail("invalid \\u escape");
      code = code * 16 + static_cast<unsigned>(d);
    }
    p_ += 5;
    return true;
  }

  static void append_utf8(std::string& out, unsigned cp) {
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

  // p_ stands after the backslash.
  bool read_escape(std::string& out) {
    if (p_ == end_) return fail("unexpected end of text");
    switch (*p_) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        unsigned code = 0;
        if (!read_hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return fail("a low surrogate without a high one");
        if (code >= 0xD800 && code <= 0xDBFF) {
          unsigned low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("a high surrogate without a low one");
          ++p_;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("a high surrogate without a low one");
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, code);
        return true;
      }
      default: return fail("invalid escape");
    }
    ++p_;
    return true;
  }

  // The length of the UTF-8 sequence at p_ (RFC 3629), or 0 when invalid.
  std::size_t utf8_length() const {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    auto in = [&](std::size_t i, unsigned lo, unsigned hi) { return i < left && s[i] >= lo && s[i] <= hi; };
    const unsigned c = s[0];
    if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  // p_ stands on the opening quote.
  bool read_string(std::string& out) {
    ++p_;
    const char* run = p_;  // start of the bytes not yet copied
    for (;;) {
#if defined(__SSE2__)
      while (end_ - p_ >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        // A signed compare: bytes from 0x80 up count as below the space too.
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
        if (const int mask = _mm_movemask_epi8(special)) {
          p_ += __builtin_ctz(static_cast<unsigned>(mask));
          break;
        }
        p_ += 16;
      }
#endif
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        if (!plain_word(w)) break;
        p_ += 8;
      }
      if (p_ == end_) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        ++p_;
        if (!read_escape(out)) return false;
        run = p_;
      } else if (c < 0x20) {
        return fail("control character in a string");
      } else if (c >= 0x80) {
        const std::size_t n = utf8_length();
        if (n == 0) return fail("invalid UTF-8 in a string");
        p_ += n;
      } else {
        ++p_;
      }
    }
  }

  bool read_number(Json& out) {
    const char* start = p_;
    bool integer = true;
    if (*p_ == '-') ++p_;
    auto digits = [this] {
      const char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != from;
    };
    if (p_ == end_) return fail("invalid number");
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return fail("invalid number");
    }
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (!digits()) return fail("invalid number");
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return fail("invalid number");
    }
    if (integer) {
      // As nlohmann: a non-negative integer that fits is unsigned, a
      // negative one that fits is signed, anything larger a float.
      if (*start == '-') {
        std::int64_t v;
        if (auto r = std::from_chars(start, p_, v); r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v;
        if (auto r = std::from_chars(start, p_, v); r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      }
    }
    // strtod in the C locale, as nlohmann does: underflow gives zero or a
    // subnormal; overflow is refused.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string token(start, p_);
    const double v = strtod_l(token.c_str(), nullptr, c_locale);
    if (!std::isfinite(v)) {
      p_ = start;
      return fail("number overflow");
    }
    out = v;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t max_depth_;
  bool too_deep_ = false;
  JsonDocument& doc_;
};

}  // namespace

std::optional<JsonDocument::Span> JsonDocument::member_span(std::string_view key) const {
  // The last entry of a name is the one the value holds.
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return it->second;
  return std::nullopt;
}

JsonDocument read_json(std::string_view text, std::size_t max_depth) {
  JsonDocument doc;
  Reader(text, max_depth, doc).run();
  return doc;
}

}  // namespace arvelle
