// The platform facilities that both shells register, in this order: the
// opener, then (by each shell) the dialogs, then the rest.
#pragma once

#include "core/app.hpp"

namespace arvelle {

void register_common_facilities(App& app);

}  // namespace arvelle
