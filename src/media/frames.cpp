#include "media/frames.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/text.hpp"
#include "media/media_files.hpp"
#include "media/registered_child.hpp"

namespace arvelle {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReadFramesDirFailed = "Failed to read frames dir: {}";
constexpr std::string_view kPrefix = "frame-";
constexpr std::string_view kSuffix = ".jpg";

// The last name that byte order keeps in frame order: from frame 10,000 on,
// ffmpeg writes five digits and more, which byte order would scatter among
// the four-digit names ("frame-10000.jpg" between "frame-1000.jpg" and
// "frame-1001.jpg").
constexpr std::string_view kLastFourDigitName = "frame-9999.jpg";

// A kept entry and what it sorts by. Only owned data and lengths: entries
// move while they are listed and sorted, so nothing here may point into a
// name.
struct Listed {
  std::string name;         // as text, invalid UTF-8 replaced
  bool late = false;        // a name ffmpeg writes from frame 10,000 on
  size_t digit_count = 0;   // of a late name
};

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Listed classify(std::string name) {
  Listed entry{std::move(name)};
  const std::string_view middle =
      std::string_view(entry.name).substr(kPrefix.size(), entry.name.size() - kPrefix.size() - kSuffix.size());
  entry.late = middle.size() > 4 && middle.front() != '0' && all_digits(middle);
  entry.digit_count = entry.late ? middle.size() : 0;
  return entry;
}

// Where an entry stands in byte order: its own name, or for a late name the
// place right after the last four-digit name, so that frame 10,000 and on
// follow frame 9,999 in number order.
std::string_view order_name(const Listed& entry) { return entry.late ? kLastFourDigitName : entry.name; }

// Frame order: the names by their bytes, which is frame order for the
// four-digit names ffmpeg writes first, with the longer names ffmpeg writes
// from frame 10,000 on by their number just after "frame-9999.jpg".
bool frame_order(const Listed& a, const Listed& b) {
  if (const auto by_bytes = order_name(a) <=> order_name(b); by_bytes != 0) return by_bytes < 0;
  if (a.late != b.late) return b.late;
  if (a.digit_count != b.digit_count) return a.digit_count < b.digit_count;
  return a.name < b.name;  // equal lengths of digits after the same prefix
}

}  // namespace

OJson to_json(const FrameInfo& frame) {
  OJson out = OJson::object();
  out["index"] = frame.index;
  out["path"] = frame.path;
  out["timestamp_ms"] = frame.timestamp_ms;
  return out;
}

OJson to_json(const FrameSampleResult& result) {
  OJson frames = OJson::array();
  for (const auto& frame : result.frames) frames.push_back(to_json(frame));
  return OJson{{"frames", std::move(frames)}};
}

std::string frame_image_name(std::uint64_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return std::string(kPrefix) + digits + std::string(kSuffix);
}

std::string fps_filter(double interval_secs) {
  char buf[400];  // fixed notation of the largest double needs 309 digits + 7
  const auto written = std::to_chars(buf, buf + sizeof buf, interval_secs, std::chars_format::fixed, 6);
  return "fps=1/" + std::string(buf, written.ptr);
}

Result<FrameSampleResult> list_frames(const fs::path& frames_dir, double interval_secs) {
  std::error_code ec;
  fs::directory_iterator it(frames_dir, ec);
  if (ec) return fail(format_message(kReadFramesDirFailed, os_error_text(ec.value())));
  std::vector<Listed> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends nothing but itself
    std::string name = utf8_lossy(it->path().filename().native());
    if (name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix))
      kept.push_back(classify(std::move(name)));
  }
  std::sort(kept.begin(), kept.end(), frame_order);

  FrameSampleResult result;
  const std::string folder = utf8_lossy(frames_dir.native());
  for (size_t i = 0; i < kept.size(); ++i) {
    FrameInfo frame;
    frame.index = static_cast<std::uint32_t>(i);
    frame.path = join_path(folder, kept[i].name);
    frame.timestamp_ms = seconds_to_ms(interval_secs * static_cast<double>(i));
    result.frames.push_back(std::move(frame));
  }
  return result;
}

Result<FrameSampleResult> sample_frames(App& app, const std::string& file_path, const std::string& output_dir,
                                        double interval_secs, std::uint32_t frame_limit) {
  if (auto ok = create_folder(output_dir); !ok) return fail(ok.error());
  if (!std::isfinite(interval_secs) || interval_secs <= 0) return FrameSampleResult{};
  auto input = open_media_input(file_path);
  if (!input) return fail(input.error());
  const fs::path frames_dir = fs::path(output_dir) / kFramesDirName;
  if (auto ok = create_folder(frames_dir, kCreateFramesDirFailed); !ok) return fail(ok.error());

  const std::string pattern = escape_percent((frames_dir / "").native()) + "frame-%04d.jpg";
  RegisteredRun run = ffmpeg_run({"-nostdin", "-y", "-i", MediaInput::tool_path(), "-vf", fps_filter(interval_secs), "-q:v",
                                  "2", "-frames:v", std::to_string(frame_limit), "-start_number", "0", pattern});
  run.input_fd = input->fd.get();
  if (auto done = run_registered_child(app, run); !done) return fail(input->named(done.error()));
  return list_frames(frames_dir, interval_secs);
}

}  // namespace arvelle
