// Splits what arrives on a file descriptor into lines, reading it in large
// blocks. A line longer than the bound is dropped as it arrives, never held
// whole, and reported in its place.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace arvelle {

class LineReader {
 public:
  struct Line {
    enum class Kind {
      Text,         // `text` is the line, without its line feed
      TooLong,      // the line went past the bound; its bytes were dropped
      OutOfMemory,  // no memory to hold the line; its bytes were dropped
    };
    Kind kind = Kind::Text;
    // Into the reader's buffer: valid until the next call of next().
    std::string_view text;
  };

  // Does not own `fd`, which may be non-blocking. `max_line` bounds a
  // line's bytes without its line end (a line feed, or a carriage return
  // and line feed).
  LineReader(int fd, std::size_t max_line);

  // The next line; nothing at the end of input (or when reading fails). A
  // last line without a line feed counts as a line.
  std::optional<Line> next();

  std::size_t max_line() const { return max_line_; }

 private:
  bool fill();  // false at the end of input
  void drop_buffered();

  int fd_;
  std::size_t max_line_;
  std::string buf_;       // the bytes of buf_[pos_, end) are not yet handed out
  std::size_t pos_ = 0;
  std::size_t scanned_ = 0;  // bytes after pos_ known to hold no line feed
  bool dropping_ = false;    // inside a line that is being dropped
  Line::Kind drop_reason_ = Line::Kind::TooLong;
  bool at_end_ = false;
  std::unique_ptr<char[]> scratch_;
};

}  // namespace arvelle
