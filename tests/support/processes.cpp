/*
 * Reads process and thread states from the state letter in /proc stat files, and provides a
 * command body that registers a shell keeping a background grandchild.
 */
#include "support/processes.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/registries.hpp"

namespace arvelle::test {

namespace {

// The state letter of a process's or thread's stat file; 0 when there is
// no such file, '?' when it cannot be read.
char state_in(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string text;
  if (!std::getline(stat, text)) return 0;
  // The name field sits in parentheses and may itself hold ')' or spaces, so the last ')' is used;
  // the letter is two characters after it, as in "12 (a) b) S 1" giving 'S'.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

}  // namespace

bool process_gone(pid_t pid) {
  const char state = state_in("/proc/" + std::to_string(pid) + "/stat");
  return state == 0 || state == 'Z' || state == 'X';
}

char thread_state(pid_t pid, pid_t tid) {
  return state_in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
}

bool all_threads_sleep(pid_t pid) {
  std::error_code ec;
  bool any = false;
  // A missing task folder sets ec and iterates nothing, giving false; a thread ending mid-scan
  // reads 0, not 'S', and also gives false.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (state_in((task.path() / "stat").string()) != 'S') return false;
    any = true;
  }
  return any;
}

Result<OJson> spawn_registered_with_grandchild(App& app, const Args&) {
  SpawnOptions options;
  // The shell prints the background sleep's pid, then waits on it, so it stays alive as its
  // parent.
  options.argv = {"sh", "-c", "sleep 1000 & echo $!; wait"};
  options.own_process_group = true;
  options.capture_stderr = false;
  auto child = ChildProcess::spawn(options);
  if (!child) return fail(child.error());
  std::string line;
  char c;
  while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  const pid_t pid = child->pid();
  // The pid is taken before the move hands the child to the registry.
  app.state<ProcessRegistry>()->add(std::move(*child));
  return OJson{{"pid", pid}, {"grandchild_pid", std::stol(line)}};
}

}  // namespace arvelle::test
