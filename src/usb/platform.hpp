#pragma once
// What differs between operating systems underneath the usb seam. Exactly one
// platform_*.cpp is built: platform_linux.cpp or platform_macos.cpp.
#include <libusb.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace usb::platform {

// libusb_set_auto_detach_kernel_driver where detaching a kernel driver is the
// right thing to do, LIBUSB_ERROR_NOT_SUPPORTED elsewhere.
int set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable);

// Whether devices need a udev rule before a user may open them.
bool uses_udev();

// The name of the kernel driver bound to interface `iface` of the device at
// bus/address, as the system under `root` shows it; empty when unknown.
std::string kernel_driver_name(const std::filesystem::path& root, std::uint8_t bus, std::uint8_t address,
                               std::uint8_t iface);

}  // namespace usb::platform
