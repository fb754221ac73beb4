// Child processes as the tests look at them.
#pragma once

#include <sys/types.h>

#include "core/app.hpp"
#include "core/dispatch.hpp"

namespace arvelle::test {

// Whether the process is gone, or ended and only waits to be reaped.
bool process_gone(pid_t pid);
// The state letter of a thread ('S' while it sleeps, 'R' while it runs);
// 0 when it is gone.
char thread_state(pid_t pid, pid_t tid);
// Whether every thread of a process sleeps; false when it is gone.
bool all_threads_sleep(pid_t pid);

// A command body: registers a shell in ProcessRegistry that leaves a
// grandchild in its process group, as yt-dlp leaves its ffmpeg. Answers
// {"pid": ..., "grandchild_pid": ...}.
Result<OJson> spawn_registered_with_grandchild(App& app, const Args& args);

}  // namespace arvelle::test
