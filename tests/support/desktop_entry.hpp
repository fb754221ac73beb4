// Reading a freedesktop desktop entry as the tests look at it.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace arvelle::test {

// The keys of the entry's [Desktop Entry] group, values as written.
std::map<std::string, std::string> desktop_entry_keys(const std::filesystem::path& file);

}  // namespace arvelle::test
