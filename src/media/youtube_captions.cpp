#include "media/youtube_captions.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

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

bool is_ascii_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// Length of the white space at the start of `s`. Caption text is nearly
// all ASCII, which is judged byte by byte without decoding.
size_t leading_space(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      if (!is_ascii_space(b)) break;
      ++pos;
      continue;
    }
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
    const auto last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
      if (!is_ascii_space(last)) break;
      --end;
      continue;
    }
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
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      if (is_ascii_space(b)) break;
      ++pos;
      continue;
    }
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

// The piece of `s` from `from` up to the next `c` (or the end).
std::string_view piece_from(std::string_view s, size_t from, char c) {
  const size_t at = s.find(c, from);
  return s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
}

// Walks a text's lines in place: a line ends at a line feed, which goes
// with a carriage return directly before it; the piece after a final line
// feed is no line.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  bool next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    const char* start = text_.data() + pos_;
    const size_t rest = text_.size() - pos_;
    const auto* feed = static_cast<const char*>(std::memchr(start, '\n', rest));
    if (feed == nullptr) {
      line = std::string_view(start, rest);
      pos_ = text_.size();
      return true;
    }
    size_t len = static_cast<size_t>(feed - start);
    pos_ += len + 1;
    if (len > 0 && start[len - 1] == '\r') --len;
    line = std::string_view(start, len);
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Drops everything from each '<' to the next '>' on the same line, the
// brackets included. A line without brackets is its own text.
std::string_view strip_markup(std::string_view line, std::string& scratch) {
  size_t first = 0;
  while (first < line.size() && line[first] != '<' && line[first] != '>') ++first;
  if (first == line.size()) return line;
  scratch.assign(line.data(), first);
  bool dropping = false;
  for (const char c : line.substr(first)) {
    if (c == '<')
      dropping = true;
    else if (c == '>')
      dropping = false;
    else if (!dropping)
      scratch.push_back(c);
  }
  return scratch;
}

// A line with exactly one "-->": the text before it and after it.
bool split_timing(std::string_view line, std::string_view& before, std::string_view& after) {
  const size_t arrow = line.find("-->");
  if (arrow == std::string_view::npos) return false;
  if (line.find("-->", arrow + 3) != std::string_view::npos) return false;
  before = line.substr(0, arrow);
  after = line.substr(arrow + 3);
  return true;
}

// Appending to the text of a record, in a string or in bytes.
void put(std::string& out, std::string_view s) { out.append(s); }
void put(std::vector<std::uint8_t>& out, std::string_view s) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  out.insert(out.end(), bytes, bytes + s.size());
}

template <typename Out>
void append_number(Out& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  put(out, std::string_view(digits, static_cast<size_t>(end - digits)));
}

// A JSON string literal as the JSON writer prints it.
template <typename Out>
void append_json_string(Out& out, std::string_view s) {
  put_json_string(s, [&out](std::string_view piece) { put(out, piece); });
}

bool has_vtt_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "vtt") == 0;
}

}  // namespace

OJson to_json(YoutubeCaptions captions) {
  OJson segments = OJson::array();
  auto& list = segments.get_ref<OJson::array_t&>();
  list.reserve(captions.segments.size());
  for (auto& s : captions.segments) {
    OJson segment = OJson::object();
    auto& keys = segment.get_ref<OJson::object_t&>();
    keys.reserve(3);
    keys.emplace_back("start_ms", s.start_ms);
    keys.emplace_back("end_ms", s.end_ms);
    keys.emplace_back("text", std::move(s.text));
    list.push_back(std::move(segment));
  }
  OJson out = OJson::object();
  out["duration_ms"] = captions.duration_ms;
  out["language_code"] = std::move(captions.language_code);
  out["segments"] = std::move(segments);
  return out;
}

namespace {

// The saved record as the JSON writer pretty-prints it, appended to `out`.
// After each segment `segment_done(out)` may take what `out` holds (its
// Status failing ends the record there). False in `utf8` when a text is not
// UTF-8: nothing after that text is appended.
template <typename SegmentDone>
Status append_captions_record(const YoutubeCaptions& c, std::string& out, bool& utf8, SegmentDone&& segment_done) {
  const auto text = [&out, &utf8](std::string_view s) {
    utf8 = is_valid_utf8(s);
    if (utf8) append_json_string(out, s);
    return utf8;
  };
  utf8 = true;
  out.append("{\n  \"duration_ms\": ");
  append_number(out, c.duration_ms);
  out.append(",\n  \"language_code\": ");
  if (!text(c.language_code)) return {};
  out.append(",\n  \"segments\": ");
  if (c.segments.empty()) {
    out.append("[]\n}");
    return {};
  }
  out.append("[\n");
  for (size_t i = 0; i < c.segments.size(); ++i) {
    const auto& s = c.segments[i];
    out.append(i == 0 ? "    {\n      \"start_ms\": " : ",\n    {\n      \"start_ms\": ");
    append_number(out, s.start_ms);
    out.append(",\n      \"end_ms\": ");
    append_number(out, s.end_ms);
    out.append(",\n      \"text\": ");
    if (!text(s.text)) return {};
    out.append("\n    }");
    if (auto ok = segment_done(out); !ok) return ok;
  }
  out.append("\n  ]\n}");
  return {};
}

// Text that is not UTF-8 is refused as the JSON writer refuses it, with its
// own description.
Result<std::string> json_writer_verdict(const YoutubeCaptions& c) {
  try {
    return to_json(c).dump(2);
  } catch (const OJson::exception& e) {
    return fail(e.what());
  }
}

// The record goes to the file in pieces of about this size, from one buffer
// reused for the whole file: a string of the whole record would take as
// much fresh memory as the file itself.
constexpr size_t kFilePiece = size_t{1} << 20;

Status write_captions_file(const fs::path& path, const YoutubeCaptions& c) {
  bool utf8 = true;
  auto written = replace_file_atomically(path, [&](const PieceSink& put) -> Status {
    std::string piece;
    piece.reserve(kFilePiece + 4096);
    auto ok = append_captions_record(c, piece, utf8, [&put](std::string& out) -> Status {
      if (out.size() < kFilePiece) return {};
      auto sent = put(out);
      out.clear();
      return sent;
    });
    if (!ok) return ok;
    if (!utf8) return fail("not UTF-8");  // nothing is left of the temporary file
    return put(piece);
  });
  if (utf8) return written;
  auto text = json_writer_verdict(c);
  if (!text) return fail(text.error());
  return replace_file_atomically(path, *text);
}

// The answer as write_json writes to_json's record: compact, keys in order,
// texts escaped as the JSON writer escapes them. Sent only once the saved
// file has taken the same texts, which refuses any that is not UTF-8.
std::vector<std::uint8_t> answer_text(const YoutubeCaptions& c) {
  size_t size = 64 + c.language_code.size();
  for (const auto& s : c.segments) size += 64 + s.text.size();
  std::vector<std::uint8_t> out;
  out.reserve(size);
  put(out, "{\"duration_ms\":");
  append_number(out, c.duration_ms);
  put(out, ",\"language_code\":");
  append_json_string(out, c.language_code);
  put(out, ",\"segments\":[");
  for (size_t i = 0; i < c.segments.size(); ++i) {
    const auto& s = c.segments[i];
    put(out, i == 0 ? "{\"start_ms\":" : ",{\"start_ms\":");
    append_number(out, s.start_ms);
    put(out, ",\"end_ms\":");
    append_number(out, s.end_ms);
    put(out, ",\"text\":");
    append_json_string(out, s.text);
    out.push_back('}');
  }
  put(out, "]}");
  return out;
}

}  // namespace

Result<std::string> captions_file_text(const YoutubeCaptions& c) {
  size_t size = 96 + c.language_code.size();
  for (const auto& s : c.segments) size += 96 + s.text.size();
  std::string out;
  out.reserve(size);
  bool utf8 = true;
  (void)append_captions_record(c, out, utf8, [](std::string&) { return Status{}; });
  if (!utf8) return json_writer_verdict(c);
  return out;
}

std::uint64_t parse_vtt_timestamp(std::string_view text) {
  const size_t first = text.find(':');
  if (first == std::string_view::npos) return 0;
  const size_t second = text.find(':', first + 1);
  if (second != std::string_view::npos && text.find(':', second + 1) != std::string_view::npos) return 0;
  const size_t last_at = (second == std::string_view::npos ? first : second) + 1;
  const std::string_view last = text.substr(last_at);
  const size_t dot = last.find('.');
  const std::uint64_t seconds = parse_piece(last.substr(0, dot));
  const std::uint64_t fraction = dot == std::string_view::npos ? 0 : parse_piece(piece_from(last, dot + 1, '.'));
  const std::uint64_t head = parse_piece(text.substr(0, first));
  if (second == std::string_view::npos) return (head * 60 + seconds) * 1000 + fraction;
  const std::uint64_t minutes = parse_piece(text.substr(first + 1, second - first - 1));
  return (head * 3600 + minutes * 60 + seconds) * 1000 + fraction;
}

namespace {

std::vector<CaptionSegment> read_cues(std::string_view text) {
  std::vector<CaptionSegment> segments;
  // A cue takes some 100 bytes or more of WebVTT; the guess spares most
  // regrowth, and pages of it that stay unused are never touched.
  segments.reserve(text.size() / 96 + 1);
  LineCursor lines(text);
  std::string markup_free, joined;
  std::string_view line, before, after;
  while (lines.next(line)) {
    if (!split_timing(line, before, after)) continue;
    const std::uint64_t start = parse_vtt_timestamp(trim_unicode(before));
    const std::uint64_t end = parse_vtt_timestamp(first_word(after));
    joined.clear();
    while (lines.next(line)) {
      if (line.empty()) break;
      const std::string_view kept = trim_unicode(strip_markup(line, markup_free));
      if (kept.empty()) continue;
      if (!joined.empty()) joined.push_back(' ');
      joined.append(kept);
    }
    if (!joined.empty()) segments.push_back({start, end, std::string(joined)});
  }
  return segments;
}

// Where the part of `text` that starts at or after `from` begins: just
// after the next empty line ("" or a lone "\r" before the line feed), where
// the reader always stands between cues. The end of the text when there is
// none.
size_t next_part_start(std::string_view text, size_t from) {
  while (from < text.size()) {
    const auto* feed = static_cast<const char*>(std::memchr(text.data() + from, '\n', text.size() - from));
    if (feed == nullptr) break;
    const size_t at = static_cast<size_t>(feed - text.data());
    if ((at >= 1 && text[at - 1] == '\n') || (at >= 2 && text[at - 1] == '\r' && text[at - 2] == '\n'))
      return at + 1;
    from = at + 1;
  }
  return text.size();
}

// Texts below this size are read in one part: a thread would cost more
// than it saves.
constexpr size_t kPartBytes = size_t{2} << 20;
constexpr size_t kMaxParts = 4;

}  // namespace

std::vector<CaptionSegment> parse_vtt_cues(std::string_view text, size_t pieces) {
  std::vector<std::string_view> parts;
  for (size_t start = 0, k = 1; start < text.size(); ++k) {
    const size_t end = k < pieces ? next_part_start(text, std::max(start + 1, text.size() / pieces * k)) : text.size();
    parts.push_back(text.substr(start, end - start));
    start = end;
  }
  if (parts.size() <= 1) return read_cues(text);

  // Each part is read on a thread of its own, the first on this one; a part
  // whose thread cannot start is read here afterwards. What a part's reading
  // throws (no memory) is thrown here once every thread has ended.
  std::vector<std::vector<CaptionSegment>> read(parts.size());
  std::vector<std::exception_ptr> failed(parts.size());
  const auto read_part = [&read, &parts, &failed](size_t i) {
    try {
      read[i] = read_cues(parts[i]);
    } catch (...) {
      failed[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(parts.size());
  std::vector<bool> on_thread(parts.size(), false);
  for (size_t i = 1; i < parts.size(); ++i) {
    try {
      threads.emplace_back(read_part, i);
      on_thread[i] = true;
    } catch (const std::system_error&) {
    }
  }
  read_part(0);
  for (auto& t : threads) t.join();
  for (size_t i = 1; i < parts.size(); ++i)
    if (!on_thread[i]) read_part(i);
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);

  size_t total = 0;
  for (const auto& r : read) total += r.size();
  std::vector<CaptionSegment> segments = std::move(read[0]);
  segments.reserve(total);
  for (size_t i = 1; i < read.size(); ++i)
    segments.insert(segments.end(), std::make_move_iterator(read[i].begin()), std::make_move_iterator(read[i].end()));
  return segments;
}

std::vector<CaptionSegment> parse_vtt_cues(std::string_view text) {
  const size_t threads = std::max<size_t>(1, std::thread::hardware_concurrency());
  return parse_vtt_cues(text, std::clamp<size_t>(text.size() / kPartBytes, 1, std::min(kMaxParts, threads)));
}

Result<OJson> fetch_youtube_captions(const std::string& url, const std::string& output_dir,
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

  // The answer's text is written while the file is written and synced:
  // both only read the captions. It goes back once the file is safely on
  // disk.
  const fs::path json_path = fs::path(output_dir) / (id + "-closed-captions.json");
  const auto write_file = [&captions, &json_path] { return write_captions_file(json_path, captions); };
  std::future<Status> written;
  try {
    written = std::async(std::launch::async, write_file);
  } catch (const std::system_error&) {
    // No thread to spare: the file is written first, on this one.
  }
  std::vector<std::uint8_t> answer = answer_text(captions);
  if (auto ok = written.valid() ? written.get() : write_file(); !ok) return fail(ok.error());
  return prewritten_json(std::move(answer));
}

std::string youtube_audio_refusal(std::string_view url) { return format_message(kAudioRefusal, url); }

}  // namespace arvelle
