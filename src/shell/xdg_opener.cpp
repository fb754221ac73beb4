#include "shell/xdg_opener.hpp"

#include "shell/child_process.hpp"

namespace arvelle {

Status XdgOpener::open(const std::string& target) {
  // "--" is not understood by xdg-open; a target that looks like an option
  // is made a path instead, so it cannot be read as one.
  std::string argument = target;
  if (!argument.empty() && argument[0] == '-') argument = "./" + argument;
  auto run = run_and_collect({"xdg-open", argument});
  if (!run) return fail("Failed to run xdg-open: " + run.error());
  const auto& [output, status] = *run;
  if (!status.success()) {
    std::string detail = output.stderr_text;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return fail("xdg-open failed (" + status.describe() + ")" + (detail.empty() ? "" : ": " + detail));
  }
  return {};
}

}  // namespace arvelle
