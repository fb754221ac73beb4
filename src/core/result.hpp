// Every backend operation answers a value or one message string.
#pragma once

#include <expected>
#include <string>

namespace arvelle {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace arvelle
