// The byte copy between two file descriptors.
#pragma once

#include "core/file_io.hpp"
#include "core/result.hpp"

namespace arvelle {

// All bytes from the current offset of `in` to its end, appended to `out`;
// in the kernel where it can (copy_file_range), else through a buffer.
Status copy_contents(int in, int out);

}  // namespace arvelle
