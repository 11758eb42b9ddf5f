// Linux: usbfs. A HID interface with an interrupt IN endpoint is bound to
// usbhid at arrival; usbfs refuses class requests to an interface that
// another driver holds, so the link has libusb detach the driver while it
// holds the interface and re-attach it on release.
#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "usb/platform.hpp"

namespace usb::platform {

int set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
  return libusb_set_auto_detach_kernel_driver(handle, enable);
}

bool uses_udev() {
  return true;
}

namespace {

// The first line of a sysfs attribute, as a number; -1 when unreadable.
long read_number(const std::filesystem::path& file) {
  std::ifstream in(file);
  long n = -1;
  if (!(in >> n)) return -1;
  return n;
}

}  // namespace

std::string kernel_driver_name(const std::filesystem::path& root, std::uint8_t bus, std::uint8_t address,
                               std::uint8_t iface) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path devices = root / "sys/bus/usb/devices";
  for (const auto& entry : fs::directory_iterator(devices, ec)) {
    const std::string name = entry.path().filename().string();
    // Devices are "1-2.3"; their interfaces "1-2.3:1.0" (configuration.interface).
    if (name.find(':') != std::string::npos) continue;
    if (read_number(entry.path() / "busnum") != bus || read_number(entry.path() / "devnum") != address) continue;
    const long config = read_number(entry.path() / "bConfigurationValue");
    const fs::path driver = devices / fmt::format("{}:{}.{}", name, config < 0 ? 1 : config, iface) / "driver";
    const fs::path target = fs::read_symlink(driver, ec);
    return ec ? std::string() : target.filename().string();
  }
  return {};
}

}  // namespace usb::platform
