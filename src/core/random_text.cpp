/*
 * Writes bits/4 lowercase hex digits from std::random_device, eight per 32-bit word, lowest nibble
 * first; 128 bits takes four words.
 */
#include "core/random_text.hpp"

#include <cstdint>
#include <random>

namespace arvelle {

std::string random_hex(std::size_t bits) {
  static constexpr char digits[] = "0123456789abcdef";
  std::random_device device;
  std::string text;
  text.reserve(bits / 4);
  while (text.size() < bits / 4) {
    uint32_t word = device();
    for (int i = 0; i < 8 && text.size() < bits / 4; ++i, word >>= 4) text.push_back(digits[word & 0xf]);
  }
  return text;
}

}  // namespace arvelle
