// The asset scheme: asset://localhost/<percent-encoded absolute path> shows
// a file below the user's home folder in <img>, <video> and <audio>. Range
// requests are answered with 206 so that a video can seek.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/file_io.hpp"
#include "shell/page_reader_protocol.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace arvelle {

class PathResolver;


// A single byte range, both ends included.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
};

struct RangeRequest {
  enum class Kind { Whole, Part, Unsatisfiable };
  Kind kind = Kind::Whole;
  ByteRange range;
};

// Reads a Range header against a file of `size` bytes. Anything but one
// well-formed "bytes=" range is answered with the whole file, as HTTP allows.
RangeRequest parse_range(std::optional<std::string_view> header, uint64_t size);

// Longest part answered to one range request; the player asks for the next
// part when it needs it.
inline constexpr uint64_t kMaxRangeBytes = 4 * 1024 * 1024;

struct AssetReply {
  int status = 200;
  std::string reason;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                                // everything but a whole file
  // 200: the file that was opened and judged, streamed from this
  // descriptor; `whole_file` is where it really lies.
  Fd file;
  std::optional<std::filesystem::path> whole_file;
  uint64_t length = 0;  // bytes of the body
};

// A file behind an asset address, opened and judged: where it really lies
// and its size.
struct OpenedAsset {
  Fd fd;
  std::filesystem::path real;
  uint64_t size = 0;
};

// Opens the file behind `encoded_path` (the URI path, still
// percent-encoded) when it is a regular file below `home`, or gives the
// refusal to answer.
std::variant<OpenedAsset, AssetReply> open_asset(std::string_view encoded_path, const std::filesystem::path& home);

// Answers one request for `encoded_path` (the URI path, still
// percent-encoded) with the home folder `home`. The file is opened once and
// judged by what was opened, and every byte answered comes from that open
// file, so a folder swapped for a link meanwhile leads nowhere else.
AssetReply serve_asset(std::string_view encoded_path, std::optional<std::string_view> range_header,
                       const std::filesystem::path& home);

// The page's <video> and <audio> play asset addresses through a media
// source of the page's web process (web_process/asset_media_source.cpp),
// since WebKit's media player loads no custom scheme itself. This hands
// each page of `view` a socket for that source's questions as the page
// begins, answered on a thread of its own: each file is opened and judged
// as a request of the scheme is (with the home folder of the moment the
// page began), and handed over open.
void serve_asset_media(WebKitWebView* view, const PathResolver& paths);

// Registers the scheme on the context; each request resolves the home
// folder anew through `paths`.
void register_asset_scheme(WebKitWebContext* context, const PathResolver& paths);

}  // namespace arvelle
