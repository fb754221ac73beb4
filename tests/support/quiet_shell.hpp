// A shell for an application handle inside the test process: tasks run at
// once, there is no window, and events go nowhere.
#pragma once

#include <cstdlib>

#include "core/platform.hpp"

namespace arvelle::test {

class QuietShell : public Shell {
 public:
  void post(std::function<void()> task) override { task(); }
  Window* window(std::string_view) override { return nullptr; }
  [[noreturn]] void exit(int code) override { std::_Exit(code); }
  void emit(std::string_view, const OJson&) override {}
};

}  // namespace arvelle::test
