// SIGTERM (a session logging out), SIGINT (Ctrl+C in a terminal) and SIGHUP
// (the terminal closed) end the application the orderly way, as Quit does,
// rather than in the middle of whatever runs, which would leave its children
// running behind it.
#pragma once

#include <functional>

namespace arvelle {

// From now on each SIGTERM, SIGINT and SIGHUP (unless SIGHUP is ignored, as
// under `nohup`) runs `task` on a thread of its own
// (a signal handler itself may do next to nothing); the task hands the
// work to the main thread. A later call replaces the task.
void on_termination_signal(std::function<void()> task);

}  // namespace arvelle
