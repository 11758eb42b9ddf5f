#pragma once
// The window application. It lives in the shell (the only place that knows
// Qt) although it belongs to app_lib's surface.
#include "usb/backend.hpp"

namespace app_lib {

// The product: the window on the real USB bus. Returns when the window closes.
void run();

// The same window on any USB backend (the demo passes a simulated bus).
// Returns the process exit status.
int run_shell(usb::Backend& usb);

}  // namespace app_lib
