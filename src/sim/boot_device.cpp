/*
 * Answers enumeration and endpoint 0 requests for a simulated HID device and keeps a copy of each
 * report sent to it. The descriptor methods only read config_ and take no lock. control() appends
 * reports to received_ and received() copies the list out, both under mu_, because transfers may
 * come in on several threads.
 */
#include "sim/boot_device.hpp"

#include <libusb.h>

#include "usb/usb.hpp"

namespace sim {

namespace {
// Vendor page, 64-byte input, output and feature reports.
const std::vector<std::uint8_t> kBootReportDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09,
    0x01, 0x81, 0x02, 0x95, 0x40, 0x09, 0x01, 0x91, 0x02, 0x95, 0x40, 0x09, 0x01, 0xB1, 0x02, 0xC0};
}  // namespace

BootDevice::BootDevice(BootDeviceConfig config) : config_(std::move(config)) {}

usb::DeviceDescriptor BootDevice::device_descriptor() const {
  return standard_device(usb::kBootVendor, usb::kBootProduct, config_.manufacturer, config_.product, config_.serial);
}

usb::ConfigDescriptor BootDevice::config_descriptor() const {
  usb::ConfigDescriptor c;
  // control() compares wIndex with this same interface number, so the two must stay in step for a
  // host to fetch the report descriptor.
  c.interfaces.push_back(usb::Interface{{usb::AltSetting{config_.hid_interface, LIBUSB_CLASS_HID, 0, 0, 0}}});
  return c;
}

std::string BootDevice::string_descriptor(std::uint8_t index) const {
  return standard_string(index, config_.manufacturer, config_.product, config_.serial);
}

Transfer BootDevice::control(const Setup& setup, std::span<const std::uint8_t> out, BusPort&) {
  if (setup.bm_request_type == usb::kRequestStandardInterfaceIn && setup.b_request == usb::kGetDescriptor &&
      setup.w_value == usb::kReportDescriptorValue && setup.w_index == config_.hid_interface)
    return Transfer{0, kBootReportDescriptor};
  if (setup.bm_request_type == usb::kRequestClassInterfaceOut && setup.b_request == usb::kHidSetReport) {
    std::lock_guard lock(mu_);
    received_.emplace_back(out.begin(), out.end());
    // An OUT result carries its byte count in status; the IN replies leave status at 0 and the bus
    // counts their data instead.
    return Transfer{static_cast<int>(out.size()), {}};
  }
  if (setup.bm_request_type == usb::kRequestClassInterfaceIn && setup.b_request == usb::kHidGetReport)
    return Transfer{0, std::vector<std::uint8_t>(setup.w_length, 0)};
  return Transfer{LIBUSB_ERROR_PIPE, {}};
}

std::vector<std::vector<std::uint8_t>> BootDevice::received() {
  std::lock_guard lock(mu_);
  return received_;
}

}  // namespace sim
