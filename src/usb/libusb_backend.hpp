#pragma once
// The product's usb::Backend: the synchronous libusb API, one call per seam
// operation, libusb's own codes passed through unchanged.
#include <memory>
#include <string>

#include "usb/backend.hpp"

namespace usb {

std::unique_ptr<Backend> make_libusb_backend();
// The version of the libusb the program runs with, e.g. "1.0.26.11724".
std::string libusb_version();

}  // namespace usb
