#pragma once
// A simulated USB device answers control transfers; the same models sit behind
// the in-memory bus and behind umockdev's emulated usbfs nodes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "usb/backend.hpp"

namespace sim {

struct Setup {
  std::uint8_t bm_request_type = 0;
  std::uint8_t b_request = 0;
  std::uint16_t w_value = 0;
  std::uint16_t w_index = 0;
  std::uint16_t w_length = 0;
};

// status: the byte count moved (>= 0) or a negative libusb error code.
// For IN transfers `in` holds the reply (at most w_length bytes are delivered).
struct Transfer {
  int status = 0;
  std::vector<std::uint8_t> in;
};

class DeviceModel;

// What a model may do to the bus it sits on (leave it, bring another device).
class BusPort {
 public:
  virtual ~BusPort() = default;
  // The device leaves the bus once the current transfer has completed.
  virtual void leave() = 0;
  // Another device appears on the same port at a new address after `delay`.
  virtual void attach_after(std::chrono::milliseconds delay, std::shared_ptr<DeviceModel> model) = 0;
};

// The text at the usual string indices: 1 manufacturer, 2 product, 3 serial.
inline std::string standard_string(std::uint8_t index, const std::string& manufacturer, const std::string& product,
                                   const std::string& serial) {
  switch (index) {
    case 1:
      return manufacturer;
    case 2:
      return product;
    case 3:
      return serial;
    default:
      return {};
  }
}

// A device descriptor that names those indices where there is text.
inline usb::DeviceDescriptor standard_device(std::uint16_t vendor_id, std::uint16_t product_id,
                                             const std::string& manufacturer, const std::string& product,
                                             const std::string& serial) {
  usb::DeviceDescriptor d;
  d.vendor_id = vendor_id;
  d.product_id = product_id;
  d.i_manufacturer = manufacturer.empty() ? 0 : 1;
  d.i_product = product.empty() ? 0 : 2;
  d.i_serial = serial.empty() ? 0 : 3;
  return d;
}

class DeviceModel {
 public:
  virtual ~DeviceModel() = default;
  virtual usb::DeviceDescriptor device_descriptor() const = 0;
  virtual usb::ConfigDescriptor config_descriptor() const = 0;
  // The text of string descriptor `index`; empty when the device has none.
  virtual std::string string_descriptor(std::uint8_t index) const = 0;
  // One control transfer on endpoint 0 (class requests; standard string and
  // descriptor requests are answered by the bus from the descriptors above,
  // except GET_DESCRIPTOR for the HID report descriptor, which reaches here).
  virtual Transfer control(const Setup& setup, std::span<const std::uint8_t> out, BusPort& port) = 0;
};

}  // namespace sim
