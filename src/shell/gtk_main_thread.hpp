// Which thread runs the GTK main loop: GTK and WebKit are touched there only.
#pragma once

namespace arvelle {

// Called once by the window shell on the thread that will run the loop.
void mark_main_thread();
bool on_main_thread();

}  // namespace arvelle
