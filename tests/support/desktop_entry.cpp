/*
 * Reads a desktop entry file into a map from key to value, keeping only lines under the [Desktop
 * Entry] heading and skipping blank and comment lines.
 */
#include "support/desktop_entry.hpp"

#include <fstream>

namespace arvelle::test {

std::map<std::string, std::string> desktop_entry_keys(const std::filesystem::path& file) {
  std::map<std::string, std::string> keys;
  std::ifstream in(file);
  std::string line, group;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      group = line;
      continue;
    }
    const auto eq = line.find('=');
    // Splits at the first '=', so a value may itself contain '='; a repeated key keeps its last
    // value.
    if (group == "[Desktop Entry]" && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

}  // namespace arvelle::test
