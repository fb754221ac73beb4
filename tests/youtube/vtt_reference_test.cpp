// The WebVTT reader and the saved captions text against a plain reference:
// the straightforward form of the same rules (every line split out first,
// every piece a new string, the saved text by the JSON writer), on
// generated files of every shape and on large auto-caption tracks.
#include <gtest/gtest.h>

#include <random>

#include "media/youtube_captions.hpp"

namespace arvelle {
namespace {

namespace reference {

char32_t decode_at(std::string_view s, size_t pos, size_t& len) {
  const auto b = static_cast<unsigned char>(s[pos]);
  len = 1;
  if (b < 0x80) return b;
  const size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || pos + n > s.size()) return 0xFFFD;
  char32_t cp = b & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    const auto cont = static_cast<unsigned char>(s[pos + i]);
    if ((cont & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (cont & 0x3F);
  }
  len = n;
  return cp;
}

bool space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

size_t leading(std::string_view s) {
  size_t pos = 0, len = 1;
  while (pos < s.size() && space(decode_at(s, pos, len))) pos += len;
  return pos;
}

std::string_view trim(std::string_view s) {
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

std::string_view first_word(std::string_view s) {
  s.remove_prefix(leading(s));
  size_t pos = 0, len = 1;
  while (pos < s.size() && !space(decode_at(s, pos, len))) pos += len;
  return s.substr(0, pos);
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    const size_t at = s.find(sep, start);
    pieces.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + sep.size();
  }
}

std::uint64_t piece(std::string_view p) {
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

std::uint64_t timestamp(std::string_view text) {
  const auto pieces = split(text, ":");
  if (pieces.size() != 2 && pieces.size() != 3) return 0;
  const auto last = split(pieces.back(), ".");
  const std::uint64_t fraction = last.size() > 1 ? piece(last[1]) : 0;
  if (pieces.size() == 2) return (piece(pieces[0]) * 60 + piece(last[0])) * 1000 + fraction;
  return (piece(pieces[0]) * 3600 + piece(pieces[1]) * 60 + piece(last[0])) * 1000 + fraction;
}

std::vector<CaptionSegment> cues(std::string_view text) {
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
  for (size_t i = 0; i < lines.size();) {
    const std::string line = lines[i++];
    const auto pieces = split(line, "-->");
    if (pieces.size() != 2) continue;
    const std::uint64_t start = timestamp(trim(pieces[0]));
    const std::uint64_t end = timestamp(first_word(pieces[1]));
    std::string joined;
    while (i < lines.size()) {
      const std::string text_line = lines[i++];
      if (text_line.empty()) break;
      std::string plain;
      bool dropping = false;
      for (const char c : text_line) {
        if (c == '<')
          dropping = true;
        else if (c == '>')
          dropping = false;
        else if (!dropping)
          plain.push_back(c);
      }
      const std::string kept(trim(plain));
      if (kept.empty()) continue;
      if (!joined.empty()) joined += " ";
      joined += kept;
    }
    if (!joined.empty()) segments.push_back({start, end, joined});
  }
  return segments;
}

std::string file_text(const std::vector<CaptionSegment>& segments) {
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
  return out.dump(2);
}

}  // namespace reference

std::string describe(const std::vector<CaptionSegment>& segments) {
  std::string out;
  for (const auto& s : segments)
    out += "{" + std::to_string(s.start_ms) + ", " + std::to_string(s.end_ms) + ", '" + s.text + "'}\n";
  return out;
}

YoutubeCaptions captions_of(std::vector<CaptionSegment> segments) {
  YoutubeCaptions c;
  c.duration_ms = segments.empty() ? 0 : segments.back().end_ms;
  c.segments = std::move(segments);
  return c;
}

// Files made of pieces that each rule of the reader looks at: arrows,
// time stamps good and bad, markup, white space of both kinds, line ends,
// control characters and characters beyond ASCII.
std::string generated_file(std::mt19937& random) {
  static const std::vector<std::string> pieces = {
      "WEBVTT", "-->", " --> ", "--->", "-- >", "00:00:01.000", "01:02:03.456", "1:2:3:4", "00:xx:05", "+1:00.5",
      "-1:00", "99999999999999999999:00:01", ".", "..", ":", "::", "<c>", "</c>", "<00:00:01.120>", "<", ">",
      "<v Speaker>", "&amp;", "word", "two words", " ", "  ", "\t", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\x83",
      "\xc2\x85", "\xef\xbb\xbf", "caf\xc3\xa9", "\xf0\x9f\x98\x80", "\"", "\\", "\x01", "\x1f", "\x7f",
      std::string(1, '\0'), "\x0b", "\x0c", "\b", "\r", "\n", "\n", "\n", "\r\n", "\r\n", "\n\n",
      "align:start position:0%", "NOTE", "STYLE",
  };
  std::string text;
  const size_t count = random() % 200;
  for (size_t i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
  return text;
}

TEST(VttReference, GeneratedFilesReadAndSaveAsTheReferenceDoes) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 4000; ++round) {
    const std::string text = generated_file(random);
    const auto expected = reference::cues(text);
    const auto got = parse_vtt_cues(text);
    ASSERT_EQ(describe(got), describe(expected)) << "round " << round;
    auto saved = captions_file_text(captions_of(got));
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(*saved, reference::file_text(expected)) << "round " << round;
  }
}

// A text read in parts, each begun after an empty line, gives the cues of
// the text read whole: empty lines of both kinds, lone carriage returns and
// timing lines inside cue text at every place a part may begin.
TEST(VttReference, ReadInPartsAsWhole) {
  std::mt19937 random(31);
  for (int round = 0; round < 3000; ++round) {
    std::string text = generated_file(random);
    text += generated_file(random) + "\n\n" + generated_file(random) + "\n\r\n" + generated_file(random);
    const auto expected = describe(reference::cues(text));
    for (size_t pieces : {2, 3, 5, 8, 64}) ASSERT_EQ(describe(parse_vtt_cues(text, pieces)), expected) << round;
  }
}

TEST(VttReference, TimeStampsReadAsTheReferenceDoes) {
  std::mt19937 random(7);
  const std::string alphabet = "0123456789::..+-x ";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (size_t n = random() % 24; n > 0; --n) text += alphabet[random() % alphabet.size()];
    ASSERT_EQ(parse_vtt_timestamp(text), reference::timestamp(text)) << "'" << text << "'";
  }
}

TEST(VttReference, LargeAutoCaptionTrack) {
  // Some 8 MB of the rolling, word-timed cues YouTube writes.
  std::string text = "WEBVTT\nKind: captions\nLanguage: en\n\n";
  char timing[160];
  for (unsigned i = 0; text.size() < (8u << 20); ++i) {
    const unsigned ms = i * 1500, to = ms + 1500;
    std::snprintf(timing, sizeof timing, "%02u:%02u:%02u.%03u --> %02u:%02u:%02u.%03u align:start position:0%%\n",
                  ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000, to / 3600000, to / 60000 % 60,
                  to / 1000 % 60, to % 1000);
    text += timing;
    text += i % 7 == 0 ? " \n" : "line " + std::to_string(i) + " said \"before\" \\ caf\xc3\xa9\n";
    text += "we<00:00:01.120><c> go</c><00:00:01.360><c> on</c>\t<c>talking</c>\r\n\n";
  }
  const auto expected = reference::cues(text);
  const auto got = parse_vtt_cues(text);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(describe(got), describe(expected));
  EXPECT_EQ(describe(parse_vtt_cues(text, 7)), describe(expected));
  auto saved = captions_file_text(captions_of(got));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, reference::file_text(expected));
}

TEST(CaptionsFileText, TextThatIsNotUtf8IsRefusedAsTheJsonWriterRefusesIt) {
  auto saved = captions_file_text(captions_of({{1, 2, "ok"}, {3, 4, "bad \xff byte"}}));
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("invalid UTF-8 byte"), std::string::npos) << saved.error();
}

TEST(CaptionsJson, TheAnswerHasTheKeysInOrderAndMovesTheTexts) {
  const OJson answer = to_json(captions_of({{1000, 2000, "a"}, {2000, 3000, "b \"q\""}}));
  EXPECT_EQ(answer.dump(),
            R"({"duration_ms":3000,"language_code":"en","segments":[{"start_ms":1000,"end_ms":2000,"text":"a"},)"
            R"({"start_ms":2000,"end_ms":3000,"text":"b \"q\""}]})");
}

}  // namespace
}  // namespace arvelle
