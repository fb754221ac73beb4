// Streaming reader of the WAV files the backend's audio extraction writes:
// RIFF/WAVE, 16 kHz, mono, 16-bit little-endian PCM. Only the header is parsed
// up front; samples are then handed out block by block so that a recording of
// any length is never held in memory whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace transcribe {

inline constexpr std::uint32_t kSampleRate = 16000;

class WavReader {
 public:
  // Opens the file and checks its header; the message says why it was refused
  // (anything but a regular file is, without waiting on it).
  static std::expected<WavReader, std::string> open(const std::string& path);

  // Fills `out` with up to out.size() samples; 0 at the end of the data.
  // A read error is reported as a message.
  std::expected<std::size_t, std::string> read(std::span<std::int16_t> out);

  // Samples handed out so far.
  std::uint64_t samples_read() const { return samples_read_; }

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  using File = std::unique_ptr<std::FILE, FileCloser>;
  // The file at `path` when it is a regular one (links followed); the
  // message says why not.
  static std::expected<File, std::string> open_regular_file(const std::string& path);

  File file_;
  std::string path_;
  // Bytes of the data chunk not read yet; a header that gives no usable size
  // (streamed writers put 0 or 0xFFFFFFFF there) means "to the end of the file".
  std::uint64_t data_left_ = 0;
  bool size_known_ = true;
  std::uint64_t samples_read_ = 0;
};

}  // namespace transcribe
