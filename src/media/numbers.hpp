// Number texts of tool output and messages (ffprobe durations, ffmpeg and
// yt-dlp progress, sample rates). Independent of the process locale: the
// window shell sets the user's locale, whose decimal comma must not change
// how "12.5" reads or is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace arvelle {

// The usual decimal string-to-double reading: an optional sign, digits with
// an optional fraction and exponent, or "inf", "infinity", "nan" in any
// case. Nothing else is accepted: no surrounding whitespace, no hexadecimal
// forms. Out-of-range values give an infinity or zero.
std::optional<double> parse_f64(std::string_view text);

// An optional leading '+' and one or more decimal digits, within u32.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// Why parse_f64 refused `text`, for messages.
std::string parse_f64_error(std::string_view text);

// The shortest decimal text that reads back as the same double, without
// exponent ("0", "10", "12.5", "0.30000000000000004"); "inf", "-inf", "NaN".
std::string shortest_decimal(double value);

}  // namespace arvelle
