// The platform operations granted to the page of the window "main", beside
// its commands: application information, the well-known folders, file
// reading within the home, downloads and desktop folders, opening web and
// mail URLs, revealing an item in its folder, the message, open and save
// dialogs, and the window operations. They are rows of a command table of
// their own, so that their arguments are checked as a command's are; the
// page reaches them through the bridge, never through invoke.
//
// Not granted: what needs a native object that the page would create
// (tray icons, native menus, images) and starting programs.
#pragma once

#include <string_view>

#include "core/dispatch.hpp"

namespace arvelle {

inline constexpr const char* kProductName = "Arvelle";

const Dispatcher& page_operations();

// The rejection of an operation that is not granted.
std::string operation_not_granted(std::string_view name);

}  // namespace arvelle
