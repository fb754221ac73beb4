// Number reading for tool output (ffprobe durations, ffmpeg progress,
// sample rates). Independent of the process locale: the window shell sets
// the user's locale, whose decimal comma must not change how "12.5" reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace arvelle {

// The usual decimal string-to-double reading: an optional sign, digits with
// an optional fraction and exponent, or "inf", "infinity", "nan" in any
// case. Nothing else is accepted: no surrounding whitespace, no hexadecimal
// forms. Out-of-range values give an infinity or zero.
std::optional<double> parse_f64(std::string_view text);

// An optional leading '+' and one or more decimal digits, within u32.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace arvelle
