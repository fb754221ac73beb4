#include "support/processes.hpp"

#include <unistd.h>

#include <fstream>
#include <string>

#include "core/registries.hpp"

namespace arvelle::test {

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

Result<OJson> spawn_registered_with_grandchild(App& app, const Args&) {
  SpawnOptions options;
  options.argv = {"sh", "-c", "sleep 1000 & echo $!; wait"};
  options.own_process_group = true;
  options.capture_stderr = false;
  auto child = ChildProcess::spawn(options);
  if (!child) return fail(child.error());
  std::string line;
  char c;
  while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  const pid_t pid = child->pid();
  app.state<ProcessRegistry>()->add(std::move(*child));
  return OJson{{"pid", pid}, {"grandchild_pid", std::stol(line)}};
}

}  // namespace arvelle::test
