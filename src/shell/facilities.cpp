#include "shell/facilities.hpp"

#include "shell/xdg_opener.hpp"

namespace arvelle {

void register_common_facilities(App& app) { app.manage<Opener>(std::make_shared<XdgOpener>()); }

}  // namespace arvelle
