/*
 * Builds JSON number texts whose digits or exponents exceed a double's range while their values
 * fit one.
 */
#include "support/wide_numbers.hpp"

#include <cstdio>
#include <vector>

namespace arvelle::test {

std::string largest_double_in_full() {
  char text[400];
  // %.0f writes the largest double's exact integer value, 309 digits, well inside the 400-byte
  // buffer.
  std::snprintf(text, sizeof text, "%.0f", 1.7976931348623157e308);
  return text;
}

std::string wide_numbers_array(int count) {
  const std::vector<std::string> kinds{"0e400", "-0E+999", largest_double_in_full(),
                                       "1" + std::string(320, '0') + "e-300"};
  std::string array = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) array += ',';
    // The four kinds repeat in order: i = 5 takes kinds[1]; a count of 0 gives "[]".
    array += kinds[static_cast<size_t>(i) % kinds.size()];
  }
  return array + "]";
}

}  // namespace arvelle::test
