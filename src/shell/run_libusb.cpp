/*
 * Runs the window on libusb and ends the process with its status.
 */
#include <cstdio>
#include <cstdlib>

#include "shell/run.hpp"
#include "usb/libusb_backend.hpp"

namespace app_lib {

void run() {
  auto backend = usb::make_libusb_backend();
  std::exit(run_shell(*backend));
}

}  // namespace app_lib
