#include "media/youtube_captions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/file_io.hpp"
#include "core/stderr_line.hpp"
#include "core/text.hpp"
#include "media/media_files.hpp"
#include "media/registered_child.hpp"
#include "media/youtube_common.hpp"

namespace arvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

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

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// A JSON string literal as the JSON writer prints it.
void append_json_string(std::string& out, std::string_view s) {
  put_json_string(s, [&out](std::string_view piece) { out.append(piece); });
}

bool has_vtt_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "vtt") == 0;
}

using Cue = CaptionCue;

// "hh:mm:ss.fff" at the start of `s`, with two to ten digits of hours and
// the rest at its fixed places; gives its length, 0 when it is not one.
size_t plain_stamp(std::string_view s, std::uint64_t& ms) {
  constexpr size_t kMaxHourDigits = 10;  // far from any wrapping of the sum
  const auto digit = [](char c) { return static_cast<std::uint64_t>(static_cast<unsigned char>(c) - '0'); };
  size_t hours = 0;
  std::uint64_t h = 0;
  while (hours < s.size() && hours <= kMaxHourDigits && digit(s[hours]) < 10) h = h * 10 + digit(s[hours++]);
  if (hours < 2 || hours > kMaxHourDigits || s.size() < hours + 10) return 0;
  const char* p = s.data() + hours;
  if (p[0] != ':' || p[3] != ':' || p[6] != '.') return 0;
  const std::uint64_t d[] = {digit(p[1]), digit(p[2]), digit(p[4]), digit(p[5]), digit(p[7]), digit(p[8]), digit(p[9])};
  if ((d[0] | d[1] | d[2] | d[3] | d[4] | d[5] | d[6]) >= 10) return 0;
  ms = (h * 3600 + (d[0] * 10 + d[1]) * 60 + d[2] * 10 + d[3]) * 1000 + d[4] * 100 + d[5] * 10 + d[6];
  return hours + 10;
}

// A timing line as WebVTT writers write nearly all of them, "hh:mm:ss.fff
// --> hh:mm:ss.fff" with nothing after it but white space and settings,
// read at its fixed places: what the general reading gives for it, at a
// fraction of the cost. False for any other line, which the general
// reading takes.
bool read_plain_timing(std::string_view line, std::uint64_t& start, std::uint64_t& end) {
  const size_t first = plain_stamp(line, start);
  if (first == 0 || line.compare(first, 5, " --> ") != 0) return false;
  const size_t second = plain_stamp(line.substr(first + 5), end);
  if (second == 0) return false;
  const size_t length = first + 5 + second;
  if (line.size() > length) {
    const auto next = static_cast<unsigned char>(line[length]);
    if (next >= 0x80 || !is_ascii_space(next) || line.find("-->", length) != std::string_view::npos) return false;
  }
  return true;
}

// Walks the cues of a text and hands each to a function, in file order. The
// text of a cue made of one plain line is a view into the text itself;
// others are built in buffers of the walker's own, reused for every cue.
class CueWalker {
 public:
  template <typename Take>
  void walk(std::string_view text, Take&& take) {
    LineCursor lines(text);
    std::string_view line, before, after;
    while (lines.next(line)) {
      std::uint64_t start, end;
      if (!read_plain_timing(line, start, end)) {
        if (!split_timing(line, before, after)) continue;
        start = parse_vtt_timestamp(trim_unicode(before));
        end = parse_vtt_timestamp(first_word(after));
      }
      // The first kept line stands alone until a second one comes.
      std::string_view first;
      bool several = false;
      while (lines.next(line)) {
        if (line.empty()) break;
        const std::string_view stripped = strip_markup(line, markup_free_);
        const std::string_view kept = trim_unicode(stripped);
        if (kept.empty()) continue;
        if (first.empty() && !several) {
          // Text taken out of `markup_free_`, which the next line
          // overwrites, is kept in a buffer of its own.
          if (stripped.data() != line.data()) {
            joined_.assign(kept);
            several = true;
          } else {
            first = kept;
          }
          continue;
        }
        if (!several) {
          joined_.assign(first);
          several = true;
        }
        joined_.push_back(' ');
        joined_.append(kept);
      }
      if (several)
        take(Cue{start, end, joined_});
      else if (!first.empty())
        take(Cue{start, end, first});
    }
  }

 private:
  std::string markup_free_, joined_;
};

// How a record is laid out as text: the saved file as the JSON writer
// pretty-prints it with two spaces, the answer as write_json writes it.
// Every segment is written with the comma that comes before it; the first
// segment of all has it replaced by the '[' that opens the list.
struct RecordLayout {
  std::string_view duration, language, segments;  // before each value
  std::string_view start, end, text, close;       // of a segment
  std::string_view list_end, empty_list;          // after the last segment, or for none
};
constexpr RecordLayout kSavedLayout = {
    "{\n  \"duration_ms\": ", ",\n  \"language_code\": ", ",\n  \"segments\": ", ",\n    {\n      \"start_ms\": ",
    ",\n      \"end_ms\": ", ",\n      \"text\": ", "\n    }", "\n  ]\n}", "[]\n}"};
constexpr RecordLayout kAnswerLayout = {
    "{\"duration_ms\":", ",\"language_code\":", ",\"segments\":", ",{\"start_ms\":", ",\"end_ms\":", ",\"text\":", "}",
    "]}", "[]}"};

void append_head(std::string& out, const RecordLayout& layout, std::uint64_t duration_ms,
                 std::string_view language_code) {
  out.append(layout.duration);
  append_number(out, duration_ms);
  out.append(layout.language);
  append_json_string(out, language_code);
  out.append(layout.segments);
}
void append_segment(std::string& out, const RecordLayout& layout, const Cue& c) {
  out.append(layout.start);
  append_number(out, c.start_ms);
  out.append(layout.end);
  append_number(out, c.end_ms);
  out.append(layout.text);
  append_json_string(out, c.text);
  out.append(layout.close);
}
// The text of the segments that `segments` begins, ready to go after the
// segments before it (`first`: none).
std::string_view after_segments(std::string& segments, bool first) {
  if (first && !segments.empty()) segments[0] = '[';
  return segments;
}
std::string_view list_end(const RecordLayout& layout, bool any_segment) {
  return any_segment ? layout.list_end : layout.empty_list;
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

Result<std::string> captions_file_text(const YoutubeCaptions& c) {
  // Text that is not UTF-8 is refused as the JSON writer refuses it, with
  // its own description.
  if (!is_valid_utf8(c.language_code) ||
      std::any_of(c.segments.begin(), c.segments.end(), [](const auto& s) { return !is_valid_utf8(s.text); })) {
    try {
      return to_json(c).dump(2);
    } catch (const OJson::exception& e) {
      return fail(e.what());
    }
  }
  size_t size = 96 + c.language_code.size();
  for (const auto& s : c.segments) size += 96 + s.text.size();
  std::string out;
  out.reserve(size);
  append_head(out, kSavedLayout, c.duration_ms, c.language_code);
  const size_t list_at = out.size();
  for (const auto& s : c.segments) append_segment(out, kSavedLayout, Cue{s.start_ms, s.end_ms, s.text});
  if (!c.segments.empty()) out[list_at] = '[';
  out.append(list_end(kSavedLayout, !c.segments.empty()));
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
  CueWalker walker;
  walker.walk(text, [&segments](const Cue& c) { segments.push_back({c.start_ms, c.end_ms, std::string(c.text)}); });
  return segments;
}

// Whether the line that ends with the line feed at `feed` is empty: "" or
// a lone "\r" before the feed. Judged only from what lies in `text`, so a
// line whose start is not in it counts as not empty.
bool ends_empty_line(std::string_view text, size_t feed) {
  if (feed >= 1 && text[feed - 1] == '\n') return true;
  return feed >= 2 && text[feed - 1] == '\r' && text[feed - 2] == '\n';
}

// Where the part of `text` that starts at or after `from` begins: just
// after the next empty line, where the reader always stands between cues
// (an empty line ends a cue's text and is passed over between cues). The
// end of the text when there is none.
size_t next_part_start(std::string_view text, size_t from) {
  while (from < text.size()) {
    const auto* feed = static_cast<const char*>(std::memchr(text.data() + from, '\n', text.size() - from));
    if (feed == nullptr) break;
    const size_t at = static_cast<size_t>(feed - text.data());
    if (ends_empty_line(text, at)) return at + 1;
    from = at + 1;
  }
  return text.size();
}

// The last place in `text` where a part begins (see next_part_start); 0
// when there is none.
size_t last_part_start(std::string_view text) {
  for (size_t end = text.size(); end > 0;) {
    const auto* feed = static_cast<const char*>(::memrchr(text.data(), '\n', end));
    if (feed == nullptr) return 0;
    const size_t at = static_cast<size_t>(feed - text.data());
    if (ends_empty_line(text, at)) return at + 1;
    end = at;
  }
  return 0;
}

// The WebVTT file is read in blocks of this size into one buffer, reused
// from block to block: holding the whole text would take as much fresh
// memory as the file itself, and fresh memory is what costs here.
constexpr size_t kReadBlock = size_t{1} << 20;

// Reads `count` bytes at `offset` (fewer at the end of the file).
Result<size_t> read_at(int fd, char* into, size_t count, std::uint64_t offset) {
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, into + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// A file's text read from the start in blocks: each run of whole parts (a
// part ends just before a place where one begins, or at the end of the
// file) is handed to `take` in order, so that reading the runs one by one
// gives the cues of the whole text. A part larger than the buffer makes
// the buffer grow. `take` failing ends the reading there.
template <typename Take>
Status read_parts(int fd, size_t block, Take&& take) {
  std::vector<char> buffer(block);
  size_t used = 0;
  std::uint64_t offset = 0;
  for (;;) {
    if (used == buffer.size()) buffer.resize(buffer.size() * 2);
    auto got = read_at(fd, buffer.data() + used, buffer.size() - used, offset);
    if (!got) return fail(got.error());
    offset += *got;
    const bool at_end = *got == 0;
    used += *got;
    const std::string_view text(buffer.data(), used);
    const size_t whole = at_end ? used : last_part_start(text);
    if (whole > 0) {
      if (auto ok = take(text.substr(0, whole)); !ok) return ok;
      std::memmove(buffer.data(), buffer.data() + whole, used - whole);
      used -= whole;
    }
    if (at_end) return {};
  }
}

// The end of the last cue of the file, 0 when it has none: the reader run
// over the last parts of the file only, going further back while they hold
// no cue. The saved record and the answer both begin with it.
Result<std::uint64_t> read_last_cue_end(int fd, size_t block) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  std::uint64_t end = static_cast<std::uint64_t>(st.st_size);
  std::vector<char> buffer;
  CueWalker walker;
  size_t window = block;
  while (end > 0) {
    const std::uint64_t from = end > window ? end - window : 0;
    buffer.resize(static_cast<size_t>(end - from));
    auto got = read_at(fd, buffer.data(), buffer.size(), from);
    if (!got) return fail(got.error());
    const std::string_view text(buffer.data(), *got);
    // A part begins where the window begins only at the start of the file.
    const size_t start = from == 0 ? 0 : next_part_start(text, 0);
    if (from != 0 && start == text.size()) {
      window *= 2;  // no part begins in the window: look further back
      continue;
    }
    std::optional<std::uint64_t> last;
    walker.walk(text.substr(start), [&last](const Cue& c) { last = c.end_ms; });
    if (last) return *last;
    end = from + start;
    window = block;
  }
  return 0;
}

// A run of whole parts of the file, and the text made of it by a thread
// of the pipeline below.
struct RecordPiece {
  enum class State { Free, Waiting, Taken, Done };
  State state = State::Free;
  std::vector<char> input;
  size_t used = 0;
  std::string text;
  bool utf8 = true;
  bool any_cue = false;
  std::uint64_t last_end = 0;  // of its last cue
  std::exception_ptr failed;
};

// Files from this size on have their text made on several threads; below
// it, threads would cost more than they save.
constexpr std::uint64_t kSeveralThreadsFrom = std::uint64_t{2} << 20;
constexpr size_t kMaxHelperThreads = 3;
// Each run of parts is about this large: every thread has work at once
// while the pieces in flight stay a few MB however large the file is.
constexpr size_t kRunBytes = size_t{512} << 10;

// Reads the file from its start, run of parts after run of parts (see
// read_parts), has each run made into text by `make(run, piece, walker)` on
// one of a few threads, and hands the pieces to `take(piece)` in file
// order on the calling thread, which also reads. `take` failing, or a
// read, ends it there; the threads have ended before it returns.
template <typename Make, typename Take>
Status make_in_order(int fd, Make&& make, Take&& take) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  const size_t cores = std::thread::hardware_concurrency();
  const size_t helpers = static_cast<std::uint64_t>(st.st_size) < kSeveralThreadsFrom || cores < 2
                             ? 0
                             : std::min(kMaxHelperThreads, cores - 1);
  // One piece per thread at work, one being read and one being handed on.
  std::vector<RecordPiece> pieces(helpers + 2);
  for (auto& piece : pieces) piece.input.resize(kRunBytes);
  std::mutex mutex;
  std::condition_variable to_make, made;
  bool stopping = false;
  size_t read = 0, taken = 0;  // pieces read into, and handed on, so far

  const auto make_piece = [&make](RecordPiece& piece, CueWalker& walker) {
    piece.text.clear();
    piece.any_cue = false;
    const std::string_view run(piece.input.data(), piece.used);
    piece.utf8 = is_valid_utf8(run);
    if (piece.utf8) make(run, piece, walker);
  };
  const auto helper = [&] {
    CueWalker walker;
    std::unique_lock lock(mutex);
    for (;;) {
      RecordPiece* next = nullptr;
      to_make.wait(lock, [&] {
        for (size_t i = taken; i < read && !next; ++i)
          if (pieces[i % pieces.size()].state == RecordPiece::State::Waiting) next = &pieces[i % pieces.size()];
        return stopping || next;
      });
      if (stopping) return;
      next->state = RecordPiece::State::Taken;
      lock.unlock();
      try {
        make_piece(*next, walker);
      } catch (...) {
        next->failed = std::current_exception();
      }
      lock.lock();
      next->state = RecordPiece::State::Done;
      made.notify_all();
    }
  };
  std::vector<std::thread> threads;
  // Whatever way this ends, the threads end first.
  struct Joiner {
    std::vector<std::thread>& threads;
    std::mutex& mutex;
    std::condition_variable& to_make;
    bool& stopping;
    ~Joiner() {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      to_make.notify_all();
      for (auto& t : threads) t.join();
    }
  } joiner{threads, mutex, to_make, stopping};
  for (size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(helper);
    } catch (const std::system_error&) {
      break;  // the pieces no thread takes are made on this one
    }
  }

  CueWalker walker;
  std::string carried;  // the start of a part that goes on past a run
  std::uint64_t offset = 0;
  bool at_end = false;
  for (;;) {
    while (!at_end && read - taken < pieces.size()) {
      RecordPiece& piece = pieces[read % pieces.size()];
      if (piece.input.size() <= carried.size()) piece.input.resize(carried.size() + kRunBytes);
      std::memcpy(piece.input.data(), carried.data(), carried.size());
      size_t used = carried.size();
      for (;;) {
        if (used == piece.input.size()) piece.input.resize(piece.input.size() * 2);
        auto got = read_at(fd, piece.input.data() + used, piece.input.size() - used, offset);
        if (!got) return fail(got.error());
        offset += *got;
        used += *got;
        at_end = *got == 0;
        const size_t whole = at_end ? used : last_part_start(std::string_view(piece.input.data(), used));
        if (whole == 0 && !at_end) continue;
        carried.assign(piece.input.data() + whole, used - whole);
        piece.used = whole;
        break;
      }
      if (piece.used == 0) break;
      std::lock_guard lock(mutex);
      piece.state = RecordPiece::State::Waiting;
      ++read;
      to_make.notify_one();
    }
    if (taken == read) return {};
    RecordPiece& piece = pieces[taken % pieces.size()];
    {
      std::unique_lock lock(mutex);
      if (piece.state == RecordPiece::State::Waiting) {
        piece.state = RecordPiece::State::Taken;
        lock.unlock();
        make_piece(piece, walker);
        lock.lock();
        piece.state = RecordPiece::State::Done;
      }
      made.wait(lock, [&piece] { return piece.state == RecordPiece::State::Done; });
    }
    if (piece.failed) std::rethrow_exception(std::exchange(piece.failed, nullptr));
    if (auto ok = take(piece); !ok) return ok;
    std::lock_guard lock(mutex);
    piece.state = RecordPiece::State::Free;
    ++taken;
  }
}

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
// Told only when another program changes the caption file while it is
// read, so that the record would not agree with itself.
constexpr const char* kChangedWhileRead = "the caption file changed while it was read";

// The answer, made again from the WebVTT file once the saved record is on
// disk: the same reading, written compact. It keeps the file open, so that
// what it reads is what the record was made from, whatever name the file
// has by then.
class CaptionsAnswer : public AnswerWriter {
 public:
  CaptionsAnswer(Fd file, std::uint64_t duration_ms) : file_(std::move(file)), duration_ms_(duration_ms) {}

  void write(const std::function<void(std::string_view)>& put) override {
    // The head goes out without taking memory: whatever runs out after
    // it, the line still ends as valid JSON.
    char digits[24];
    const auto digits_end = std::to_chars(digits, digits + sizeof digits, duration_ms_).ptr;
    put(kAnswerLayout.duration);
    put(std::string_view(digits, static_cast<size_t>(digits_end - digits)));
    put(kAnswerLayout.language);
    put("\"en\""sv);
    put(kAnswerLayout.segments);
    bool any_cue = false;
    try {
      auto read = make_in_order(
          file_.get(),
          [](std::string_view run, RecordPiece& piece, CueWalker& walker) {
            walker.walk(run, [&piece](const Cue& c) {
              append_segment(piece.text, kAnswerLayout, c);
              piece.any_cue = true;
            });
          },
          [&](RecordPiece& piece) -> Status {
            if (!piece.utf8) return fail(kChangedWhileRead);
            if (!piece.any_cue) return {};
            put(after_segments(piece.text, !any_cue));
            any_cue = true;
            return {};
          });
      if (!read) stderr_line("Warning: the captions answer ends early: " + read.error());
    } catch (...) {
      // No memory to go on with: the answer ends with what was read.
    }
    put(list_end(kAnswerLayout, any_cue));
  }

 private:
  Fd file_;
  std::uint64_t duration_ms_;
};

}  // namespace

std::vector<CaptionSegment> parse_vtt_cues(std::string_view text, size_t pieces) {
  std::vector<CaptionSegment> segments;
  CueWalker walker;
  const auto take = [&segments](const Cue& c) { segments.push_back({c.start_ms, c.end_ms, std::string(c.text)}); };
  for (size_t start = 0, k = 1; start < text.size(); ++k) {
    const size_t end = k < pieces ? next_part_start(text, std::max(start + 1, text.size() / pieces * k)) : text.size();
    walker.walk(text.substr(start, end - start), take);
    start = end;
  }
  return segments;
}

std::vector<CaptionSegment> parse_vtt_cues(std::string_view text) { return read_cues(text); }

Status walk_vtt_cues(int fd, size_t block, const std::function<void(const CaptionCue&)>& take) {
  CueWalker walker;
  return read_parts(fd, block, [&](std::string_view part) -> Status {
    walker.walk(part, take);
    return {};
  });
}

Result<std::vector<CaptionSegment>> read_vtt_cues(int fd, size_t block) {
  std::vector<CaptionSegment> segments;
  auto read = walk_vtt_cues(fd, block, [&segments](const CaptionCue& c) {
    segments.push_back({c.start_ms, c.end_ms, std::string(c.text)});
  });
  if (!read) return fail(read.error());
  return segments;
}

Result<std::uint64_t> last_vtt_cue_end(int fd, size_t block) { return read_last_cue_end(fd, block); }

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

  // The file is opened once; every reading below is of what was opened,
  // whatever name it has by then.
  auto vtt = open_regular_file(AT_FDCWD, found->c_str());
  if (!vtt) return fail(vtt.error());
  const fs::path target = fs::path(output_dir) / (id + "-closed-captions.vtt");
  const auto move_to_target = [&found, &target]() -> Status {
    if (*found == target) return {};
    std::error_code moved;
    fs::rename(*found, target, moved);
    if (moved) return fail(os_error_of(moved));
    return {};
  };
  // The record begins with the end of the last cue, found first from the
  // end of the file.
  auto duration_ms = read_last_cue_end(vtt->get(), kReadBlock);
  if (!duration_ms) return fail(duration_ms.error());

  // One reading of the file makes the saved record, run by run on a few
  // threads and written in order, and checks that the text is UTF-8 as it
  // goes; the file takes its new name once the whole text has been read,
  // before the record takes its own. A record that cannot be written still
  // reads the text to its end and renames the file, as a record written
  // after the renaming would.
  std::optional<std::string> failure;  // before the record's own failure
  bool begun = false;
  const fs::path json_path = fs::path(output_dir) / (id + "-closed-captions.json");
  auto written = replace_file_atomically(json_path, [&](const PieceSink& put) -> Status {
    begun = true;
    std::string head;
    append_head(head, kSavedLayout, *duration_ms, "en");
    Status sent = put(head);
    std::atomic<bool> writing = bool(sent);
    bool any_cue = false;
    std::uint64_t last_end = 0;
    auto read = make_in_order(
        vtt->get(),
        [&writing](std::string_view run, RecordPiece& piece, CueWalker& walker) {
          if (!writing.load(std::memory_order_relaxed)) return;  // only the text's check is still wanted
          walker.walk(run, [&piece](const Cue& c) {
            append_segment(piece.text, kSavedLayout, c);
            piece.any_cue = true;
            piece.last_end = c.end_ms;
          });
        },
        [&](RecordPiece& piece) -> Status {
          if (!piece.utf8) return fail(kNotUtf8);
          if (!sent || !piece.any_cue) return {};
          sent = put(after_segments(piece.text, !any_cue));
          any_cue = true;
          last_end = piece.last_end;
          if (!sent) writing = false;
          return {};
        });
    if (!read) return fail(*(failure = read.error()));
    if (auto moved = move_to_target(); !moved) return fail(*(failure = moved.error()));
    if (!sent) return sent;
    if (last_end != *duration_ms) return fail(*(failure = kChangedWhileRead));
    return put(list_end(kSavedLayout, any_cue));
  });
  if (failure) return fail(*failure);
  if (!begun) {
    // The record could not even be begun: the text is still read and the
    // file renamed before its failure is told.
    auto read = read_parts(vtt->get(), kReadBlock, [](std::string_view part) -> Status {
      if (!is_valid_utf8(part)) return fail(kNotUtf8);
      return {};
    });
    if (!read) return fail(read.error());
    if (auto moved = move_to_target(); !moved) return fail(moved.error());
  }
  if (!written) return fail(written.error());
  return streamed_json(std::make_unique<CaptionsAnswer>(std::move(*vtt), *duration_ms));
}

std::string youtube_audio_refusal(std::string_view url) { return format_message(kAudioRefusal, url); }

}  // namespace arvelle
