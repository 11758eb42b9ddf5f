#pragma once
// The window application. It lives in the shell (the only place that knows
// Qt) although it belongs to app_lib's surface.
#include "usb/backend.hpp"

namespace app_lib {

// The product: the window on the real USB bus. Returns when the window closes.
void run();

struct ShellOptions {
  // The test hooks of tonvale-demo: TONVALE_SMOKE_DIR, TONVALE_TEST_PICKED (a
  // path that counts as picked in a dialog) and the engine's remote
  // debugging port. The product keeps them off: an open DevTools port lets any
  // local process drive the page and its commands.
  bool test_hooks = false;
};

// The same window on any USB backend (the demo passes a simulated bus).
// Returns the process exit status.
int run_shell(usb::Backend& usb, ShellOptions options = {});

}  // namespace app_lib
