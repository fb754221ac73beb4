/*
 * Helpers shared by the yt-dlp commands. ytdlp_argv builds the argument list, short_run starts a
 * program, collects both output streams and waits for its exit status, and split_lines cuts
 * collected text into lines. The output and status pass on together as a ShortRun.
 */
#include "media/youtube_common.hpp"

#include "core/text.hpp"

namespace arvelle {

std::vector<std::string> ytdlp_argv(std::vector<std::string> options, const std::string& url) {
  std::vector<std::string> argv{"yt-dlp"};
  for (auto& o : options) argv.push_back(std::move(o));
  argv.push_back("--");
  argv.push_back(url);
  return argv;
}

Result<ShortRun> short_run(const std::vector<std::string>& argv, std::string_view start_failure) {
  SpawnOptions options;
  options.argv = argv;
  options.stdin_mode = SpawnOptions::Input::Null;
  // However the application ends, a look-up does not stay behind it.
  options.end_with_parent = true;
  auto child = ChildProcess::spawn(options);
  if (!child) return fail(format_message(start_failure, child.error()));
  // collect_and_wait yields the output and the exit status as a pair, and both are moved into the
  // ShortRun.
  auto collected = collect_and_wait(*child);
  if (!collected) return fail(format_message("Wait failed: {}", collected.error()));
  return ShortRun{std::move(collected->first), collected->second};
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    // Example: "a\r\nb" gives "a" and "b". A final piece with no line feed keeps any trailing
    // carriage return.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

}  // namespace arvelle
