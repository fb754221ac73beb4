// Message texts with "{}" placeholders, filled in order.
#pragma once

#include <sstream>
#include <type_traits>
#include <string>
#include <string_view>

namespace transcribe {

// Each argument fills the next "{}" in turn; arguments without a placeholder are dropped, and
// leftover placeholders stay as written, so message("{} of {}", 3) gives "3 of {}".
template <typename... Args>
std::string message(std::string_view pattern, const Args&... args) {
  std::ostringstream out;
  auto put = [&](const auto& value) {
    const auto at = pattern.find("{}");
    if (at == std::string_view::npos) return;
    out << pattern.substr(0, at);
    if constexpr (std::is_integral_v<std::decay_t<decltype(value)>>) {
      // Unary plus promotes char-sized integers so they print as numbers, not characters.
      out << +value;
    } else {
      out << value;
    }
    pattern.remove_prefix(at + 2);
  };
  (put(args), ...);
  out << pattern;
  return out.str();
}

}  // namespace transcribe
