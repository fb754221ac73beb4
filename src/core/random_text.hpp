// Unguessable names for things handed to the page (the launch token, open
// reads): hex text from the system's random source.
#pragma once

#include <cstddef>
#include <string>

namespace arvelle {

// `bits` random bits (a multiple of 4) as lowercase hex, 4 bits a digit.
std::string random_hex(std::size_t bits = 128);

}  // namespace arvelle
