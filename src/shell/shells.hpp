// The two shells that run the backend: the window and the headless bridge.
#pragma once

#include "core/startup.hpp"

namespace arvelle {

// JSON lines on standard input and output; see headless_shell.cpp.
int run_headless_shell(const StartupConfig& config);

// The GTK window on the embedded page.
int run_window_shell(const StartupConfig& config);

}  // namespace arvelle
