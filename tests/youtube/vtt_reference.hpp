// The plain reference of the WebVTT reader and of the saved captions text:
// the straightforward form of the same rules (every line split out first,
// every piece a new string, the saved text and the answer by the JSON
// writer), which the reader's own tests and the large inputs through the
// bridge are held against.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/youtube_captions.hpp"

namespace arvelle::test {
namespace reference {

// Decodes the UTF-8 character at pos and sets len to its byte count. A stray continuation byte, a
// sequence cut off by the end, or a bad continuation byte gives U+FFFD with len 1, so callers step
// a single byte and carry on.
inline char32_t decode_at(std::string_view s, size_t pos, size_t& len) {
  const auto b = static_cast<unsigned char>(s[pos]);
  len = 1;
  if (b < 0x80) return b;
  const size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || pos + n > s.size()) return 0xFFFD;
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = b & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    const auto cont = static_cast<unsigned char>(s[pos + i]);
    if ((cont & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (cont & 0x3F);
  }
  len = n;
  return cp;
}

// White space here means tab to carriage return, space, U+0085, no-break space and the Unicode
// space, line and paragraph separators. U+FEFF is not in the set, so a byte order mark stays in
// text.
inline bool space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Returns the byte length of the leading white space.
inline size_t leading(std::string_view s) {
  size_t pos = 0, len = 1;
  while (pos < s.size() && space(decode_at(s, pos, len))) pos += len;
  return pos;
}

// From the back, steps over at most three continuation bytes to find where the last character
// starts. It stops when that character does not decode to exactly the bytes up to end, so invalid
// tails are kept, or when the character is not white space.
inline std::string_view trim(std::string_view s) {
  s.remove_prefix(leading(s));
  size_t end = s.size(), len = 1;
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    if (const char32_t c = decode_at(s, start, len); start + len != end || !space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

// The first run of non-space after leading space; the end time is read from it, so settings after
// the end time are ignored.
inline std::string_view first_word(std::string_view s) {
  s.remove_prefix(leading(s));
  size_t pos = 0, len = 1;
  while (pos < s.size() && !space(decode_at(s, pos, len))) pos += len;
  return s.substr(0, pos);
}

// Keeps empty pieces and always returns at least one. "a-->" gives {"a", ""}, which is why a
// timing line with nothing after the arrow still has two parts.
inline std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    const size_t at = s.find(sep, start);
    pieces.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + sep.size();
  }
}

// Reads one piece: at most one leading '+', then only digits. An empty piece, any other character,
// or a value beyond u64 gives 0. The test value <= (MAX - digit) / 10 is the exact condition for
// value*10 + digit to fit.
inline std::uint64_t piece(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : p) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// For example, "02:03.456" splits into {"02", "03.456"} and then {"03", "456"}, giving (2*60 +
// 3)*1000 + 456 = 123456. The products are u64 and wrap.
inline std::uint64_t timestamp(std::string_view text) {
  const auto pieces = split(text, ":");
  if (pieces.size() != 2 && pieces.size() != 3) return 0;
  const auto last = split(pieces.back(), ".");
  const std::uint64_t fraction = last.size() > 1 ? piece(last[1]) : 0;
  if (pieces.size() == 2) return (piece(pieces[0]) * 60 + piece(last[0])) * 1000 + fraction;
  return (piece(pieces[0]) * 3600 + piece(pieces[1]) * 60 + piece(last[0])) * 1000 + fraction;
}

// Splits into lines at '\n' and drops one '\r' before each. A last line with no '\n' is kept as
// is. A text ending in '\n' adds no empty line, because the loop stops at the end of the text.
inline std::vector<CaptionSegment> cues(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::string line(text.substr(start, nl - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = nl + 1;
  }
  std::vector<CaptionSegment> segments;
  // Lines outside a cue that do not split into exactly two parts are passed over; that is how
  // headers, identifiers, notes and style blocks are skipped.
  for (size_t i = 0; i < lines.size();) {
    const std::string line = lines[i++];
    const auto pieces = split(line, "-->");
    if (pieces.size() != 2) continue;
    const std::uint64_t start = timestamp(trim(pieces[0]));
    const std::uint64_t end = timestamp(first_word(pieces[1]));
    std::string joined;
    // Cue text is not checked for arrows, so a timing line directly after text becomes part of
    // that cue; only an empty line or the end of the lines closes it.
    while (i < lines.size()) {
      const std::string text_line = lines[i++];
      if (text_line.empty()) break;
      std::string plain;
      bool dropping = false;
      // '<' starts dropping and '>' stops it, and neither character is kept. dropping starts false
      // on each line, so an unclosed '<' loses only the rest of its own line.
      for (const char c : text_line) {
        if (c == '<')
          dropping = true;
        else if (c == '>')
          dropping = false;
        else if (!dropping)
          plain.push_back(c);
      }
      const std::string kept(trim(plain));
      // Lines left empty after markup removal and trimming add nothing, not even a space, and a
      // cue with no kept text gives no segment.
      if (kept.empty()) continue;
      if (!joined.empty()) joined += " ";
      joined += kept;
    }
    if (!joined.empty()) segments.push_back({start, end, joined});
  }
  return segments;
}

// Ordered JSON keeps the key order duration_ms, language_code, segments. The duration is the end
// of the last segment, not the largest end, and the language is always "en".
inline nlohmann::ordered_json record(const std::vector<CaptionSegment>& segments) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : segments) {
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    one["start_ms"] = s.start_ms;
    one["end_ms"] = s.end_ms;
    one["text"] = s.text;
    list.push_back(one);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["duration_ms"] = segments.empty() ? 0 : segments.back().end_ms;
  out["language_code"] = "en";
  out["segments"] = list;
  return out;
}

// The saved file and the answer's "ok" value.
inline std::string file_text(const std::vector<CaptionSegment>& segments) { return record(segments).dump(2); }
// Compact dump for the answer; the saved file uses the two-space indented dump above.
inline std::string answer_text(const std::vector<CaptionSegment>& segments) { return record(segments).dump(); }

}  // namespace reference

// Rolling, word-timed cues as YouTube writes them, from the cue numbered
// `first` on, until `text` has grown by `bytes`: with quotes, backslashes,
// text beyond ASCII, lines of spaces, markup, tabs and both line ends.
inline void append_rolling_cues(std::string& text, size_t bytes, unsigned first = 0) {
  char timing[160];
  const size_t until = text.size() + bytes;
  // Each cue covers the 1500 ms after the previous one. The loop checks size only before a cue, so
  // the last cue may pass the requested growth.
  for (unsigned i = first; text.size() < until; ++i) {
    // For example, i = 2 gives ms = 3000 and to = 4500, written as 00:00:03.000 --> 00:00:04.500.
    const unsigned ms = i * 1500, to = ms + 1500;
    // "%%" writes a single '%', so the setting reads position:0%.
    std::snprintf(timing, sizeof timing, "%02u:%02u:%02u.%03u --> %02u:%02u:%02u.%03u align:start position:0%%\n",
                  ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000, to / 3600000, to / 60000 % 60,
                  to / 1000 % 60, to % 1000);
    text += timing;
    // Every seventh cue gets a line holding one space, which trims to nothing, so its text comes
    // only from the word-timed line.
    text += i % 7 == 0 ? " \n" : "line " + std::to_string(i) + " said \"before\" \\ caf\xc3\xa9\n";
    // The "\r\n" then "\n" gives a CRLF line end followed by the empty line that closes the cue.
    text += "we<00:00:01.120><c> go</c><00:00:01.360><c> on</c>\t<c>talking</c>\r\n\n";
  }
}

}  // namespace arvelle::test
