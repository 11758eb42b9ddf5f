#include "sim/controller.hpp"

#include <libusb.h>

#include "common/bytes.hpp"
#include "sim/boot_device.hpp"
#include "usb/usb.hpp"

namespace sim {

namespace {

constexpr std::uint8_t kMonitorRequest[] = {0xA5, 0x5A, 0xF8, 0x00, 0x16};

// The first byte of the feature report that asks the unit to restart into its bootloader.
constexpr std::uint8_t kResetRequest = 0xAA;

}  // namespace

std::vector<std::uint8_t> Controller::default_report_descriptor() {
  // Vendor-defined page: a 64-byte input and output report for the meter and
  // control traffic, a 256-byte output report for bulk commands, and a
  // 256-byte feature report for resets and status.
  return {0x06, 0x00, 0xFF,  // Usage Page (Vendor 0xFF00)
          0x09, 0x01,        // Usage (1)
          0xA1, 0x01,        // Collection (Application)
          0x15, 0x00,        //   Logical Minimum (0)
          0x26, 0xFF, 0x00,  //   Logical Maximum (255)
          0x75, 0x08,        //   Report Size (8)
          0x09, 0x02,        //   Usage (2)
          0x95, 0x40,        //   Report Count (64)
          0x81, 0x02,        //   Input (Data, Var, Abs)
          0x09, 0x03,        //   Usage (3)
          0x95, 0x40,        //   Report Count (64)
          0x91, 0x02,        //   Output (Data, Var, Abs)
          0x09, 0x04,        //   Usage (4)
          0x96, 0x00, 0x01,  //   Report Count (256)
          0x91, 0x02,        //   Output (Data, Var, Abs)
          0x09, 0x05,        //   Usage (5)
          0x96, 0x00, 0x01,  //   Report Count (256)
          0xB1, 0x02,        //   Feature (Data, Var, Abs)
          0x09, 0x06,        //   Usage (6)
          0xA1, 0x02,        //   Collection (Logical)
          0x09, 0x07,        //     Usage (7)
          0x95, 0x08,        //     Report Count (8)
          0x75, 0x08,        //     Report Size (8)
          0xB1, 0x03,        //     Feature (Const, Var, Abs)
          0xC0,              //   End Collection
          0xC0};             // End Collection
}

Controller::Controller(ControllerConfig config) : config_(std::move(config)) {
  if (config_.report_descriptor.empty()) config_.report_descriptor = default_report_descriptor();
  if (!config_.after_reset) config_.after_reset = [] { return std::make_shared<BootDevice>(); };
}

usb::DeviceDescriptor Controller::device_descriptor() const {
  return standard_device(usb::kSdkVendor, config_.product_id, config_.manufacturer, config_.product, config_.serial);
}

usb::ConfigDescriptor Controller::config_descriptor() const {
  usb::ConfigDescriptor c;
  if (config_.vendor_interface_first) {
    const std::uint8_t n = config_.hid_interface == 0 ? 1 : 0;
    c.interfaces.push_back(usb::Interface{{usb::AltSetting{n, LIBUSB_CLASS_VENDOR_SPEC, 0, 0, 2}}});
  }
  usb::Interface hid;
  hid.alt_settings.push_back(
      usb::AltSetting{config_.hid_interface, LIBUSB_CLASS_HID, 0, 0, static_cast<std::uint8_t>(config_.interrupt_in)});
  for (int i = 0; i < config_.extra_alt_settings; ++i)
    hid.alt_settings.push_back(usb::AltSetting{config_.hid_interface, LIBUSB_CLASS_HID, 0, 0, 1});
  c.interfaces.push_back(std::move(hid));
  return c;
}

std::string Controller::string_descriptor(std::uint8_t index) const {
  return standard_string(index, config_.manufacturer, config_.product, config_.serial);
}

Transfer Controller::control(const Setup& setup, std::span<const std::uint8_t> out, BusPort& port) {
  Transfer stall{LIBUSB_ERROR_PIPE, {}};
  // Every request here is addressed to the HID interface.
  if (setup.w_index != config_.hid_interface) return stall;
  const auto report_type = static_cast<std::uint8_t>(setup.w_value >> 8);

  if (setup.bm_request_type == 0x81 && setup.b_request == LIBUSB_REQUEST_GET_DESCRIPTOR) {
    if (setup.w_value != 0x2200) return stall;
    return Transfer{0, config_.report_descriptor};
  }

  std::lock_guard lock(mu_);
  if (reset_done_) return Transfer{LIBUSB_ERROR_NO_DEVICE, {}};

  if (setup.bm_request_type == usb::kRequestClassInterfaceOut && setup.b_request == usb::kHidSetReport) {  // SET_REPORT
    if (report_type == usb::kReportOutput && out.size() >= sizeof kMonitorRequest &&
        std::equal(std::begin(kMonitorRequest), std::end(kMonitorRequest), out.begin())) {
      monitor_pending_ = true;
      ++monitor_requests_;
    } else if (report_type == usb::kReportFeature && !out.empty() && out[0] == kResetRequest) {
      reset_pending_ = true;
    }
    return Transfer{static_cast<int>(out.size()), {}};
  }

  if (setup.bm_request_type == usb::kRequestClassInterfaceIn && setup.b_request == usb::kHidGetReport) {  // GET_REPORT
    if (report_type == usb::kReportInput) {
      std::vector<std::uint8_t> reply(config_.input_report_len, 0);
      if (monitor_pending_ && reply.size() >= 37) {
        monitor_pending_ = false;
        const Meters m = source_ ? source_() : meters_;
        reply[0] = 0xA5;
        reply[1] = 0x5A;
        reply[2] = 0xF8;
        reply[3] = 0x16;
        for (std::size_t i = 0; i < m.levels.size(); ++i) tv::put_le32(reply, 4 + 4 * i, m.levels[i]);
        tv::put_le32(reply, 32, static_cast<std::uint32_t>(m.comp));
      }
      return Transfer{0, std::move(reply)};
    }
    if (report_type == usb::kReportFeature) {
      std::vector<std::uint8_t> reply(setup.w_length, 0);
      if (reset_pending_) {
        reset_pending_ = false;
        reset_done_ = true;
        if (!reply.empty()) reply[0] = 0x55;
        port.leave();
        port.attach_after(config_.boot_delay, config_.after_reset());
      }
      return Transfer{0, std::move(reply)};
    }
    return stall;
  }
  return stall;
}

void Controller::set_meters(const Meters& m) {
  std::lock_guard lock(mu_);
  meters_ = m;
}

void Controller::set_meter_source(std::function<Meters()> source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
}

int Controller::monitor_requests() {
  std::lock_guard lock(mu_);
  return monitor_requests_;
}

bool Controller::reset_requested() {
  std::lock_guard lock(mu_);
  return reset_done_;
}

}  // namespace sim
