/*
 * Writes a line to standard error in one write, then flushes.
 */
#include "core/stderr_line.hpp"

#include <cstdio>
#include <string>

namespace arvelle {

void stderr_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace arvelle
