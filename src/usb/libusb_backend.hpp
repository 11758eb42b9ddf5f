#pragma once
// The product's usb::Backend: the synchronous libusb API, one call per seam
// operation, libusb's own codes passed through unchanged.
#include <memory>

#include "usb/backend.hpp"

namespace usb {

std::unique_ptr<Backend> make_libusb_backend();

}  // namespace usb
