/*
 * Window shell entry for a build without a window: it points to the headless JSON-lines bridge and
 * returns 2.
 */
#include <iostream>

#include "shell/shells.hpp"

namespace arvelle {

int run_window_shell(const StartupConfig&) {
  std::cerr << "arvelle: this build has no window yet; run `arvelle --headless` for the JSON-lines bridge"
            << std::endl;
  return 2;
}

}  // namespace arvelle
