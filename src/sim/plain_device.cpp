/*
 * A device defined entirely by its constructor arguments: fixed descriptors, up to three strings,
 * and an optional handler for control transfers.
 */
#include "sim/plain_device.hpp"

#include <libusb.h>

namespace sim {

PlainDevice::PlainDevice(std::uint16_t vendor_id, std::uint16_t product_id, std::vector<std::string> strings,
                         usb::ConfigDescriptor config, Handler handler)
    : strings_(std::move(strings)), config_(std::move(config)), handler_(std::move(handler)) {
  // Pads missing strings with empty ones, which makes the three reads below valid; extra strings
  // are dropped.
  strings_.resize(3);
  desc_ = standard_device(vendor_id, product_id, strings_[0], strings_[1], strings_[2]);
}

usb::DeviceDescriptor PlainDevice::device_descriptor() const {
  return desc_;
}

std::string PlainDevice::string_descriptor(std::uint8_t index) const {
  if (index < 1 || index > strings_.size()) return {};
  return strings_[index - 1];
}

Transfer PlainDevice::control(const Setup& setup, std::span<const std::uint8_t> out, BusPort& port) {
  // Without a handler, every request stalls.
  if (handler_) return handler_(setup, out, port);
  return Transfer{LIBUSB_ERROR_PIPE, {}};
}

}  // namespace sim
