// Background problems that no caller sees go to standard error, one line each.
#pragma once

#include <string_view>

namespace arvelle {

// Writes `line` and a line break in one write, so lines of concurrent tasks
// never interleave.
void stderr_line(std::string_view line);

}  // namespace arvelle
