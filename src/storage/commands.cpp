// Commands of project and workspace storage.
#include "core/command_tables.hpp"
#include "storage/roots.hpp"

namespace arvelle {
namespace {

Result<OJson> get_default_workspace_dir_cmd(App& app, const Args&) {
  auto dir = get_default_workspace_dir(app);
  if (!dir) return fail(dir.error());
  return OJson(*dir);
}

}  // namespace

CommandTable storage_commands() {
  return {
      {"get_default_workspace_dir", Mode::Sync, {}, nullptr, get_default_workspace_dir_cmd},
  };
}

}  // namespace arvelle
