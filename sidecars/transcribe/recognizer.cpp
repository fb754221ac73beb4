#include "recognizer.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "message.hpp"

namespace transcribe {
namespace {

// Options every run shares. The voice-activity threshold is raised above
// the engine's default so that the onset of steady noise (a hiss, a fan) is
// not taken for speech, while quiet speech still is.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kCommonOptions{{
    {"-vad_threshold", "3.0"},
}};

// The same English model for every name; the small names prune the search
// harder (fewer active HMMs, fewer Gaussians scored, a longer phone
// look-ahead), which measured faster on recorded speech without losing words.
// "small" and "medium" keep the engine's own widths; "large-v3" lifts the HMM
// limit and widens the beams for the last bit of accuracy at several times
// the cost.
const std::array<SearchProfile, 5> kProfiles{{
    {"tiny", {{"-maxhmmpf", "5000"}, {"-topn", "2"}, {"-pl_window", "10"}}},
    {"base", {{"-maxhmmpf", "10000"}, {"-topn", "2"}}},
    {"small", {}},
    {"medium", {{"-maxhmmpf", "-1"}}},
    {"large-v3", {{"-beam", "1e-60"}, {"-pbeam", "1e-60"}, {"-wbeam", "1e-40"}, {"-maxhmmpf", "-1"}}},
}};

constexpr const char* kModelDirEnv = "ARVELLE_SPHINX_MODEL_DIR";

// Warnings and errors of the engine in the order they came; only the first
// 16 KiB are kept (the cause of a failure comes first), so that a chatty run
// cannot grow it without end.
struct EngineLog {
  std::mutex mutex;
  std::string text;
};
EngineLog& engine_log() {
  static EngineLog log;
  return log;
}
constexpr std::size_t kEngineLogLimit = 16 * 1024;

extern "C" void on_engine_log(void*, err_lvl_t level, const char* fmt, ...) {
  if (level != ERR_WARN && level != ERR_ERROR && level != ERR_FATAL) return;
  char line[2048];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  std::string entry(line);
  while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
  if (level == ERR_FATAL) {
    // The engine ends the process right after a fatal message, so the reason
    // has to reach standard error now.
    std::fprintf(stderr, "speech engine failed: %s\n", entry.c_str());
    std::fflush(stderr);
  }
  auto& log = engine_log();
  std::lock_guard lock(log.mutex);
  if (log.text.size() + entry.size() + 1 > kEngineLogLimit) return;
  if (!log.text.empty()) log.text += '\n';
  log.text += entry;
}

bool is_filler(std::string_view word) {
  return word.empty() || word.front() == '<' || word.front() == '[';
}

// "read(2)" is the dictionary's second pronunciation of "read".
std::string_view spoken_form(std::string_view word) {
  if (word.size() > 2 && word.back() == ')') {
    const auto open = word.rfind('(');
    if (open != std::string_view::npos && open > 0) return word.substr(0, open);
  }
  return word;
}

std::string with_engine_reason(std::string message) {
  const std::string log = engine_log_text();
  if (!log.empty()) message += "\n" + log;
  return message;
}

}  // namespace

const SearchProfile* find_profile(std::string_view name) {
  for (const auto& profile : kProfiles) {
    if (profile.name == name) return &profile;
  }
  return nullptr;
}

std::string known_model_names() {
  std::string names;
  for (const auto& profile : kProfiles) {
    if (!names.empty()) names += ", ";
    names += profile.name;
  }
  return names;
}

std::filesystem::path model_dir() {
  if (const char* dir = std::getenv(kModelDirEnv); dir != nullptr && *dir != '\0') return dir;
  return TRANSCRIBE_MODEL_DIR;
}

void capture_engine_log() {
  // Nothing of the engine may reach standard output, which carries only the
  // result; its own log file handle is closed as well.
  err_set_logfp(nullptr);
  err_set_callback(on_engine_log, nullptr);
}

std::string engine_log_text() {
  auto& log = engine_log();
  std::lock_guard lock(log.mutex);
  return log.text;
}

void Decoder::Free::operator()(ps_decoder_s* ps) const { ps_free(ps); }

Decoder::~Decoder() = default;

std::expected<Decoder, std::string> Decoder::create(const std::filesystem::path& dir, const SearchProfile& profile) {
  const std::filesystem::path acoustic = dir / "en-us";
  const std::filesystem::path language = dir / "en-us.lm.bin";
  const std::filesystem::path dictionary = dir / "cmudict-en-us.dict";
  const std::array<std::pair<const char*, const std::filesystem::path*>, 3> parts{
      {{"acoustic model", &acoustic}, {"language model", &language}, {"pronunciation dictionary", &dictionary}}};
  for (const auto& [what, path] : parts) {
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) return std::unexpected(message("{} not found: {}", what, path->string()));
  }

  std::vector<std::string> args{"-hmm", acoustic.string(), "-lm", language.string(), "-dict", dictionary.string()};
  for (const auto& [key, value] : kCommonOptions) {
    args.emplace_back(key);
    args.emplace_back(value);
  }
  for (const auto& [key, value] : profile.options) {
    args.emplace_back(key);
    args.emplace_back(value);
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
  if (config == nullptr) return std::unexpected(with_engine_reason("speech engine rejected its configuration"));

  Decoder decoder;
  decoder.ps_.reset(ps_init(config));
  decoder.frame_rate_ = cmd_ln_int32_r(config, "-frate");
  // The decoder holds its own reference to the configuration.
  cmd_ln_free_r(config);
  if (!decoder.ps_) return std::unexpected(with_engine_reason("speech decoder could not be created"));
  if (decoder.frame_rate_ <= 0) decoder.frame_rate_ = 100;
  return decoder;
}

std::expected<std::vector<Segment>, std::string> Decoder::recognise(WavReader& audio) {
  ps_decoder_t* ps = ps_.get();
  std::vector<Segment> segments;

  // Collects the words of the utterance that just ended into one segment.
  auto take_utterance = [&] {
    Segment segment;
    bool any = false;
    for (ps_seg_t* it = ps_seg_iter(ps); it != nullptr; it = ps_seg_next(it)) {
      const std::string_view word = ps_seg_word(it);
      if (is_filler(word)) continue;
      int first = 0, last = 0;
      ps_seg_frames(it, &first, &last);
      const auto to_ms = [&](int frame) {
        return frame <= 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(frame) * 1000 / frame_rate_;
      };
      if (!any) segment.start_ms = to_ms(first);
      segment.end_ms = to_ms(last + 1);
      if (any) segment.text += ' ';
      segment.text += spoken_form(word);
      any = true;
    }
    if (any) segments.push_back(std::move(segment));
  };

  if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0) {
    return std::unexpected(with_engine_reason("speech decoder could not start"));
  }
  std::array<std::int16_t, 2048> block{};
  bool in_utterance = false;
  for (;;) {
    auto got = audio.read(block);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (ps_process_raw(ps, block.data(), *got, FALSE, FALSE) < 0) {
      return std::unexpected(with_engine_reason("speech decoder failed on the audio"));
    }
    const bool speech = ps_get_in_speech(ps) != 0;
    if (speech && !in_utterance) {
      in_utterance = true;
    } else if (!speech && in_utterance) {
      ps_end_utt(ps);
      take_utterance();
      if (ps_start_utt(ps) < 0) return std::unexpected(with_engine_reason("speech decoder could not continue"));
      in_utterance = false;
    }
  }
  ps_end_utt(ps);
  if (in_utterance) take_utterance();
  return segments;
}

}  // namespace transcribe
