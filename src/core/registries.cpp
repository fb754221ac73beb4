#include "core/registries.hpp"

#include <cstdlib>

#include "core/app.hpp"

namespace arvelle {

void end_registered_runs(App& app) {
  if (auto* processes = app.state<ProcessRegistry>()) {
    auto children = processes->end();
    for (auto& child : children) {
      (void)child.kill();
      (void)child.wait();
    }
  }
  if (auto* sidecars = app.state<SidecarRegistry>()) {
    for (auto& child : sidecars->end()) (void)child->kill();
  }
}

void quit_application(App& app) {
  // A dialog's waiting task is answered first, as if the user had cancelled.
  if (auto* dialogs = app.state<Dialogs>()) dialogs->cancel_all();
  end_registered_runs(app);
  app.shell().exit(0);
  std::abort();  // exit() does not return
}

}  // namespace arvelle
