#include "media/youtube_common.hpp"

#include <charconv>
#include <algorithm>
#include <cmath>

#include "core/text.hpp"

namespace arvelle {
namespace {

// For a well-formed number beyond the range of a double: whether it is too
// large (reads as infinity) rather than too small (reads as zero), from the
// place of its first significant digit.
bool beyond_double_range_is_large(std::string_view text) {
  const size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 100000L);
    if (negative) exponent = -exponent;
  }
  const size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const size_t first = whole.find_first_not_of('0');
  if (first != std::string_view::npos) return static_cast<long>(whole.size() - first) + exponent > 0;
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  const size_t lead = fraction.find_first_not_of('0');
  return -static_cast<long>(lead == std::string_view::npos ? 0 : lead) + exponent > 0;
}

}  // namespace

std::vector<std::string> ytdlp_argv(std::vector<std::string> options, const std::string& url) {
  std::vector<std::string> argv{"yt-dlp"};
  for (auto& o : options) argv.push_back(std::move(o));
  argv.push_back("--");
  argv.push_back(url);
  return argv;
}

std::string escape_output_template(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

Result<ShortRun> short_run(const std::vector<std::string>& argv, std::string_view start_failure) {
  SpawnOptions options;
  options.argv = argv;
  options.stdin_mode = SpawnOptions::Input::Null;
  auto child = ChildProcess::spawn(options);
  if (!child) return fail(format_message(start_failure, child.error()));
  auto collected = collect_and_wait(*child);
  if (!collected) return fail(format_message("Wait failed: {}", collected.error()));
  return ShortRun{std::move(collected->first), collected->second};
}

std::optional<double> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars takes a '-' but not a '+'; the sign itself must be followed
  // by the number, not by another sign.
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  }
  // "nan(...)" is a C extension, not a decimal number.
  if (text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    value = beyond_double_range_is_large(text) ? HUGE_VAL : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string decimal_parse_error(std::string_view text) {
  return text.empty() ? "cannot parse float from empty string" : "invalid float literal";
}

std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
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
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

}  // namespace arvelle
