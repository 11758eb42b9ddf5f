#pragma once
// USB descriptors of a device model as a device sends them (USB 2.0 chapter 9,
// HID 1.11): one serialiser for the in-memory bus and for the usbfs bridge, so
// both routes hand the host the same bytes.
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/device_model.hpp"
#include "usb/backend.hpp"

namespace sim {

// The 18-byte device descriptor.
std::vector<std::uint8_t> device_descriptor_bytes(const usb::DeviceDescriptor& d);
// The whole configuration: configuration, then per alternate setting its
// interface, a HID class descriptor for HID interfaces, and its endpoints.
std::vector<std::uint8_t> config_descriptor_bytes(const usb::ConfigDescriptor& c);
// String descriptor `index`; index 0 is the language list (US English). Empty
// when the model has no text at `index`.
std::vector<std::uint8_t> string_descriptor_bytes(const DeviceModel& model, std::uint8_t index);
// The device descriptor followed by the configuration, as sysfs `descriptors` holds them.
std::vector<std::uint8_t> wire_descriptors(const DeviceModel& model);

// The answer to a standard GET_DESCRIPTOR addressed to the device, or nullopt
// for every other request (class requests, the HID report descriptor), which
// the model answers itself.
std::optional<Transfer> standard_descriptor(const DeviceModel& model, const Setup& setup);

}  // namespace sim
