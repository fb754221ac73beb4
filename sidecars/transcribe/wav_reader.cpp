/*
 * Opens a WAV file without waiting on FIFOs and walks its RIFF chunks until it reaches the data
 * chunk. Any format other than 16 kHz mono 16-bit PCM is refused, and the file is left positioned
 * on the first sample. Only after open() succeeds can read() be used; it turns little-endian byte
 * pairs into samples block by block. When the header gives a usable size, it counts down the bytes
 * left in the data chunk; otherwise it reads to end of file.
 */
#include "wav_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "message.hpp"

namespace transcribe {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// The value is built from single bytes by shifts, so it comes out little-endian whatever the host
// byte order.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string system_text(int err) { return message("{} (os error {})", std::strerror(err), err); }

// A short count means either end of file or a read error; callers that care tell them apart with
// ferror.
bool read_exact(std::FILE* f, unsigned char* buf, std::size_t n) { return std::fread(buf, 1, n, f) == n; }

// Skips `n` bytes of a chunk that is not needed.
bool skip(std::FILE* f, std::uint64_t n) {
  // The chunk is skipped by reading and discarding rather than seeking, in steps of at most 4096
  // bytes: a 10000-byte chunk takes 4096, 4096 and 1808.
  unsigned char sink[4096];
  while (n > 0) {
    const std::size_t step = n < sizeof sink ? static_cast<std::size_t>(n) : sizeof sink;
    if (std::fread(sink, 1, step, f) != step) return false;
    n -= step;
  }
  return true;
}

}  // namespace

// Opened without waiting: a FIFO would hold the open until a writer came
// (for good, when none does), and its reads for as long as one stays. So
// the open does not wait, and only a regular file is read on.
std::expected<WavReader::File, std::string> WavReader::open_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text(errno));
  // Until fdopen succeeds the descriptor is still owned here and must be closed by hand; after
  // that the File closes it on every later return.
  File file(::fdopen(fd, "rb"));
  if (!file) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_text(error));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(system_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // Reads of a regular file wait for the disk as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(system_text(errno));
  return file;
}

std::expected<WavReader, std::string> WavReader::open(const std::string& path) {
  WavReader reader;
  reader.path_ = path;
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(message("cannot open audio file {}: {}", path, opened.error()));
  reader.file_ = std::move(*opened);
  std::FILE* f = reader.file_.get();

  unsigned char riff[12];
  // The 12-byte header is "RIFF", a 4-byte total size that is never checked, then "WAVE".
  if (!read_exact(f, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    // ferror separates a failing read from a file that is too short or has the wrong tags, which
    // gets the second message.
    if (std::ferror(f)) return std::unexpected(message("cannot read audio file {}: {}", path, system_text(errno)));
    return std::unexpected(message("not a WAV file (no RIFF/WAVE header): {}", path));
  }

  bool have_format = false;
  for (;;) {
    unsigned char head[8];
    if (!read_exact(f, head, sizeof head)) {
      return std::unexpected(have_format ? message("WAV file has no data chunk: {}", path)
                                         : message("WAV file has no format chunk: {}", path));
    }
    const std::uint32_t size = le32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      // The upper bound keeps the chunk inside the 1024-byte buffer below; 16 bytes is the least
      // that holds every field read from it.
      if (size < 16 || size > 1024) return std::unexpected(message("WAV format chunk is damaged: {}", path));
      unsigned char fmt[1024];
      // RIFF chunks are padded to even length, so an odd-sized format chunk is followed by one pad
      // byte that must be consumed before the next chunk header.
      if (!read_exact(f, fmt, size) || (size % 2 == 1 && !skip(f, 1))) {
        return std::unexpected(message("WAV format chunk is damaged: {}", path));
      }
      std::uint16_t format = le16(fmt);
      const std::uint16_t channels = le16(fmt + 2);
      const std::uint32_t rate = le32(fmt + 4);
      const std::uint16_t bits = le16(fmt + 14);
      // The extensible form carries the real format in the first two bytes
      // of its sub-format identifier.
      if (format == kFormatExtensible && size >= 26) format = le16(fmt + 24);
      if (format != kFormatPcm) {
        return std::unexpected(message(
            "unsupported WAV encoding (format tag {}); expected 16000 Hz mono 16-bit PCM: {}", format, path));
      }
      if (rate != kSampleRate || channels != 1 || bits != 16) {
        return std::unexpected(
            message("unsupported WAV format: {} Hz, {} channel(s), {}-bit; expected 16000 Hz mono 16-bit PCM: {}",
                        rate, channels, bits, path));
      }
      have_format = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_format) return std::unexpected(message("WAV file has no format chunk before its data: {}", path));
      // Example: a header size of 0xFFFFFFFF leaves size_known_ false, so read() ignores
      // data_left_ and stops only at end of file.
      reader.size_known_ = size != 0 && size != 0xFFFFFFFFu;
      reader.data_left_ = size;
      // The reader is returned with the file at the first sample; chunks after the data chunk are
      // never looked at.
      return reader;
    } else if (!skip(f, static_cast<std::uint64_t>(size) + (size % 2))) {
      return std::unexpected(message("WAV file ends inside a chunk: {}", path));
    }
  }
}

std::expected<std::size_t, std::string> WavReader::read(std::span<std::int16_t> out) {
  std::size_t want = out.size();
  // With a known size, an odd trailing byte is never read: 5 bytes left allow 2 samples.
  if (size_known_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, data_left_ / 2));
  if (want == 0) return 0;
  unsigned char bytes[2 * 8192];
  std::size_t done = 0;
  while (done < want) {
    // At most 8192 samples go through one fread, so a request for 20000 samples takes 8192, 8192
    // and then 3616.
    const std::size_t step = std::min<std::size_t>(want - done, sizeof bytes / 2);
    const std::size_t got = std::fread(bytes, 1, step * 2, file_.get());
    if (got < step * 2 && std::ferror(file_.get())) {
      return std::unexpected(message("cannot read audio file {}: {}", path_, system_text(errno)));
    }
    const std::size_t samples = got / 2;
    for (std::size_t i = 0; i < samples; ++i) out[done + i] = static_cast<std::int16_t>(le16(bytes + 2 * i));
    done += samples;
    if (got < step * 2) {
      // A file cut short ends the data where it ends.
      size_known_ = true;
      // With the size marked known and nothing left, the next call returns 0 at once without
      // touching the file.
      data_left_ = 0;
      break;
    }
    // Only a full block reaches this line, so got equals step * 2 here.
    if (size_known_) data_left_ -= got;
  }
  samples_read_ += done;
  return done;
}

}  // namespace transcribe
