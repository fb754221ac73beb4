#include "media/youtube_captions.hpp"

#include <filesystem>
#include <system_error>

#include "core/file_io.hpp"
#include "core/text.hpp"
#include "media/media_files.hpp"
#include "media/registered_child.hpp"
#include "media/youtube_common.hpp"

namespace arvelle {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoVttFile = "No VTT caption file found";
constexpr const char* kAudioRefusal =
    "YouTube audio download is deliberately not implemented (see KTL-65). URL `{}` requires a captioned video "
    "\u2014 YouTube auto-generates captions for essentially every non-music video.";

// The code point that starts at `pos`, its length in `len`. A byte that
// does not start a well-formed sequence stands alone (it is no space).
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

// Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white space at the start of `s`.
size_t leading_space(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t len = 1;
    if (!is_unicode_space(decode_at(s, pos, len))) break;
    pos += len;
  }
  return pos;
}

// Length of `s` without its trailing white space.
size_t without_trailing_space(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t len = 1;
    const char32_t c = decode_at(s, start, len);
    if (start + len != end || !is_unicode_space(c)) break;
    end = start;
  }
  return end;
}

std::string_view trim_unicode(std::string_view s) {
  s.remove_prefix(leading_space(s));
  return s.substr(0, without_trailing_space(s));
}

std::string_view first_word(std::string_view s) {
  s.remove_prefix(leading_space(s));
  size_t pos = 0;
  while (pos < s.size()) {
    size_t len = 1;
    if (is_unicode_space(decode_at(s, pos, len))) break;
    pos += len;
  }
  return s.substr(0, pos);
}

// Digits with at most one leading '+'; anything else, or a value beyond
// 64 bits, reads as 0.
std::uint64_t parse_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string_view> split_all(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    pieces.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

// Drops everything from each '<' to the next '>' on the same line, the
// brackets included.
std::string strip_markup(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool dropping = false;
  for (const char c : line) {
    if (c == '<')
      dropping = true;
    else if (c == '>')
      dropping = false;
    else if (!dropping)
      out.push_back(c);
  }
  return out;
}

bool has_vtt_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "vtt") == 0;
}

}  // namespace

OJson to_json(const YoutubeCaptions& c) {
  OJson segments = OJson::array();
  for (const auto& s : c.segments) segments.push_back(to_json(s));
  OJson out = OJson::object();
  out["duration_ms"] = c.duration_ms;
  out["language_code"] = c.language_code;
  out["segments"] = std::move(segments);
  return out;
}

std::uint64_t parse_vtt_timestamp(std::string_view text) {
  const auto pieces = split_all(text, ":");
  if (pieces.size() != 2 && pieces.size() != 3) return 0;
  const auto last = split_all(pieces.back(), ".");
  const std::uint64_t seconds = parse_piece(last[0]);
  const std::uint64_t fraction = last.size() > 1 ? parse_piece(last[1]) : 0;
  if (pieces.size() == 2) return (parse_piece(pieces[0]) * 60 + seconds) * 1000 + fraction;
  return (parse_piece(pieces[0]) * 3600 + parse_piece(pieces[1]) * 60 + seconds) * 1000 + fraction;
}

std::vector<CaptionSegment> parse_vtt_cues(std::string_view text) {
  const auto lines = split_lines(text);
  std::vector<CaptionSegment> segments;
  size_t i = 0;
  while (i < lines.size()) {
    const std::string_view line = lines[i++];
    if (line.find("-->") == std::string_view::npos) continue;
    const auto pieces = split_all(line, "-->");
    if (pieces.size() != 2) continue;
    const std::uint64_t start = parse_vtt_timestamp(trim_unicode(pieces[0]));
    const std::uint64_t end = parse_vtt_timestamp(first_word(pieces[1]));
    std::string joined;
    while (i < lines.size()) {
      const std::string_view text_line = lines[i++];
      if (text_line.empty()) break;
      const std::string plain = strip_markup(text_line);
      const std::string_view kept = trim_unicode(plain);
      if (kept.empty()) continue;
      if (!joined.empty()) joined.push_back(' ');
      joined.append(kept);
    }
    if (!joined.empty()) segments.push_back({start, end, std::move(joined)});
  }
  return segments;
}

Result<YoutubeCaptions> fetch_youtube_captions(const std::string& url, const std::string& output_dir,
                                               const std::string& file_id) {
  std::error_code ec;
  fs::create_directories(output_dir, ec);  // a folder that cannot be made shows up at the listing

  const std::string id = sanitize_file_id(file_id);
  const std::string output_template = escape_percent(output_dir) + "/" + id;
  auto run = short_run(ytdlp_argv({"--write-auto-subs", "--write-subs", "--sub-format", "vtt", "--skip-download",
                                   "--no-playlist", "-o", output_template},
                                  url),
                       kYtdlpNotFound);
  if (!run) return fail(run.error());
  if (!run->status.success()) return fail(utf8_lossy(run->output.stderr_text));

  std::optional<fs::path> found;
  fs::directory_iterator it(output_dir, ec);
  if (ec) return fail(os_error_of(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (has_vtt_extension(it->path().filename().native())) {
      found = it->path();
      break;
    }
  }
  if (!found) return fail(kNoVttFile);

  auto text = read_text_file(*found);
  if (!text) return fail(text.error());

  const fs::path target = fs::path(output_dir) / (id + "-closed-captions.vtt");
  if (*found != target) {
    fs::rename(*found, target, ec);
    if (ec) return fail(os_error_of(ec));
  }

  YoutubeCaptions captions;
  captions.segments = parse_vtt_cues(*text);
  captions.duration_ms = captions.segments.empty() ? 0 : captions.segments.back().end_ms;

  std::string json_text;
  try {
    json_text = to_json(captions).dump(2);
  } catch (const OJson::exception& e) {
    return fail(e.what());
  }
  if (auto ok = replace_file_atomically(fs::path(output_dir) / (id + "-closed-captions.json"), json_text); !ok)
    return fail(ok.error());
  return captions;
}

std::string youtube_audio_refusal(std::string_view url) { return format_message(kAudioRefusal, url); }

}  // namespace arvelle
