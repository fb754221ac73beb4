#include "shell/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace arvelle {
namespace {

// What one read asks for. A pipe hands over at most its own size (64 KiB
// by default) per read; a file gives the whole block.
constexpr std::size_t kBlock = std::size_t{1} << 20;
// Where a line being dropped is read to: taken once, so that dropping a
// line never needs memory.
constexpr std::size_t kScratch = std::size_t{1} << 16;
// Kept between lines, so that a run of large arguments does not grow the
// buffer anew for each one.
constexpr std::size_t kKeptCapacity = std::size_t{64} << 20;

ssize_t read_some(int fd, char* to, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, to, size);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return got;
    // A descriptor handed over non-blocking has no input yet, which is not
    // its end: wait for input as a blocking one would.
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    while (::poll(&ready, 1, -1) < 0)
      if (errno != EINTR) return -1;
  }
}

// The bound counts the bytes of a line without its line end, which is a
// line feed or a carriage return and line feed.
std::size_t counted_length(std::string_view line) {
  return line.ends_with('\r') ? line.size() - 1 : line.size();
}

}  // namespace

LineReader::LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line), scratch_(new char[kScratch]) {}

std::optional<LineReader::Line> LineReader::next() {
  for (;;) {
    const std::size_t from = pos_ + scanned_;
    const char* base = buf_.data();
    const void* lf = from < buf_.size() ? std::memchr(base + from, '\n', buf_.size() - from) : nullptr;
    if (lf) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
      Line line;
      if (dropping_) {
        dropping_ = false;
        line.kind = drop_reason_;
      } else if (counted_length(std::string_view(base + pos_, at - pos_)) > max_line_) {
        line.kind = Line::Kind::TooLong;
      } else {
        line.text = std::string_view(base + pos_, at - pos_);
      }
      pos_ = at + 1;
      scanned_ = 0;
      return line;
    }
    scanned_ = buf_.size() - pos_;
    // The carriage return of a line at the bound may come before its line
    // feed does.
    if (!dropping_ && counted_length(std::string_view(buf_).substr(pos_)) > max_line_) {
      dropping_ = true;
      drop_reason_ = Line::Kind::TooLong;
    }
    if (dropping_) drop_buffered();
    if (at_end_) {
      Line line;
      if (dropping_) {
        dropping_ = false;
        line.kind = drop_reason_;
        return line;
      }
      if (pos_ == buf_.size()) return std::nullopt;
      // Without a line feed, a carriage return at the end is the line's own.
      if (buf_.size() - pos_ > max_line_) {
        line.kind = Line::Kind::TooLong;
        drop_buffered();
        return line;
      }
      line.text = std::string_view(buf_).substr(pos_);
      pos_ = buf_.size();
      scanned_ = 0;
      return line;
    }
    if (!fill()) at_end_ = true;
  }
}

bool LineReader::fill() {
  if (dropping_) {
    // The bytes of the dropped line go nowhere; from its line feed on,
    // they are the next lines.
    const ssize_t got = read_some(fd_, scratch_.get(), kScratch);
    if (got <= 0) return false;
    const char* end = scratch_.get() + got;
    if (const void* lf = std::memchr(scratch_.get(), '\n', static_cast<std::size_t>(got))) {
      try {
        buf_.assign(static_cast<const char*>(lf), end);
      } catch (const std::bad_alloc&) {
        // Nowhere to keep the next line's start: it is dropped with this one.
        buf_.clear();
      }
    }
    return true;
  }
  // The lines handed out are let go; the start of the next one moves to
  // the front. A buffer grown for a huge line is given back once that line
  // is done, or kept for the next when it is in use still.
  if (pos_ > 0) {
    if (buf_.capacity() > kKeptCapacity && buf_.size() - pos_ < kKeptCapacity) {
      std::string(buf_, pos_).swap(buf_);
    } else {
      buf_.erase(0, pos_);
    }
    pos_ = 0;
  }
  try {
    const std::size_t kept = buf_.size();
    ssize_t got = 0;
    buf_.resize_and_overwrite(kept + kBlock, [&](char* data, std::size_t) {
      got = read_some(fd_, data + kept, kBlock);
      return kept + static_cast<std::size_t>(got > 0 ? got : 0);
    });
    return got > 0;
  } catch (const std::bad_alloc&) {
    dropping_ = true;
    drop_reason_ = Line::Kind::OutOfMemory;
    drop_buffered();
    return true;
  }
}

void LineReader::drop_buffered() {
  pos_ = 0;
  scanned_ = 0;
  if (buf_.capacity() > 4 * kBlock)
    std::string().swap(buf_);
  else
    buf_.clear();
}

}  // namespace arvelle
