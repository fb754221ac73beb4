// A YouTube video's captions: yt-dlp writes them as WebVTT into the
// project's media folder, the file takes a fixed name, and its cues become
// timed text segments saved beside it as JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "media/transcription.hpp"

namespace arvelle {

// One cue: the record of a transcript's segment, so that captions and
// transcripts are read alike.
using CaptionSegment = TranscriptSegment;

struct YoutubeCaptions {
  std::uint64_t duration_ms = 0;  // end of the last segment
  std::string language_code = "en";
  std::vector<CaptionSegment> segments;
};

// The record as the page receives it; the texts are moved, not copied.
OJson to_json(YoutubeCaptions captions);

// The record as saved beside the WebVTT file: pretty-printed with two
// spaces, keys in order, no line feed at the end (the JSON writer's own
// layout, produced without building a JSON tree). Text that is not UTF-8
// is refused with the JSON writer's description.
Result<std::string> captions_file_text(const YoutubeCaptions& captions);

// "hh:mm:ss.fff" or "mm:ss.fff" in milliseconds. Unreadable pieces count 0;
// the fraction's digits are taken as whole milliseconds.
std::uint64_t parse_vtt_timestamp(std::string_view text);

// The cues of a WebVTT text in file order, their text with markup removed
// and lines joined by single spaces; cues without text are dropped.
std::vector<CaptionSegment> parse_vtt_cues(std::string_view text);
// The same, read in up to `pieces` parts one after the other. A part
// begins just after an empty line, where the reader always stands between
// cues, so the cues are the same whatever the parts: the file is read in
// blocks on that ground.
std::vector<CaptionSegment> parse_vtt_cues(std::string_view text, std::size_t pieces);

// One cue as the reader hands it out; `text` lives only as long as the call
// that is handed it.
struct CaptionCue {
  std::uint64_t start_ms;
  std::uint64_t end_ms;
  std::string_view text;
};

// The cues of the WebVTT file open as `fd`, read from its start in blocks
// of `block` bytes (the command's own reading, which never holds the whole
// text), each handed to `take` in file order, or gathered; and the end of
// its last cue found from the end of the file (0 when it has none). Read
// failures give the system's text.
Status walk_vtt_cues(int fd, std::size_t block, const std::function<void(const CaptionCue&)>& take);
Result<std::vector<CaptionSegment>> read_vtt_cues(int fd, std::size_t block);
Result<std::uint64_t> last_vtt_cue_end(int fd, std::size_t block);

// Runs yt-dlp for the captions, renames the WebVTT file it wrote to
// "<id>-closed-captions.vtt", writes "<id>-closed-captions.json" and gives
// the record as the page receives it: to_json's answer, as a streamed
// answer (streamed_json) that reads the file again as it is written, so
// that neither the text nor the segments are ever held whole.
Result<OJson> fetch_youtube_captions(const std::string& url, const std::string& output_dir,
                                     const std::string& file_id);

// The audio of a YouTube video is never downloaded: videos are taken in
// through their captions instead. The refusal names the address.
std::string youtube_audio_refusal(std::string_view url);

}  // namespace arvelle
