#include "core/text.hpp"

#include <cstdint>
#include <cstring>

namespace arvelle {
namespace {

// How a sequence starting at i reads: its length when it is well formed,
// else how many of its bytes still formed a valid beginning (at least 1).
struct Utf8Sequence {
  bool valid;
  size_t length;
};

Utf8Sequence utf8_sequence_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {true, 1};
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {false, 1};
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {false, k};
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) return {false, k};
  }
  return {true, len};
}

std::string format_n(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  auto it = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && it != args.end()) {
      out.append(*it++);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

}  // namespace

bool has_control_character(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, the bulk of most text, are passed eight bytes at a time.
    if (std::uint64_t block; i + 8 <= bytes.size()) {
      std::memcpy(&block, bytes.data() + i, 8);
      if ((block & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const auto seq = utf8_sequence_at(bytes, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const auto seq = utf8_sequence_at(bytes, i);
    // A broken sequence gives one replacement character for the bytes that
    // still began it validly; the byte that broke it starts afresh, so
    // "\xC0\xAF" gives two and "\xE2\x82A" one and then "A".
    if (seq.valid)
      out.append(bytes.substr(i, seq.length));
    else
      out.append("\xEF\xBF\xBD");
    i += seq.length;
  }
  return out;
}

std::string format_message(std::string_view pattern, std::string_view a) { return format_n(pattern, {a}); }

std::string format_message(std::string_view pattern, std::string_view a, std::string_view b) {
  return format_n(pattern, {a, b});
}

std::string shortened(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace arvelle

#include <cstring>

namespace arvelle {

std::string os_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace arvelle
