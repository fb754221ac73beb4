// Numbers whose digits or exponent pass what a double holds though their
// value fits one: nlohmann reads them, RapidJSON's own scan calls them too
// big.
#pragma once

#include <string>

namespace arvelle::test {

// The largest double written out in full: 309 digits.
std::string largest_double_in_full();

// A JSON array of `count` such numbers, of each kind in turn: zeros with
// exponents past a double's, the largest double in full, and an integer of
// 321 digits brought back into range by its exponent.
std::string wide_numbers_array(int count);

}  // namespace arvelle::test
