// macOS: IOKit. The HID driver keeps every HID interface and a claim on it
// fails, but class requests on endpoint 0 go through the device without one.
// libusb's own "detach" here re-enumerates the whole device and needs root or
// an entitlement, so the product never asks for it.
#include "usb/platform.hpp"

namespace usb::platform {

int set_auto_detach_kernel_driver(libusb_device_handle*, int) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}

bool uses_udev() {
  return false;
}

std::string kernel_driver_name(const std::filesystem::path&, std::uint8_t, std::uint8_t, std::uint8_t) {
  return {};
}

}  // namespace usb::platform
