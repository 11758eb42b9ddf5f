#pragma once
// The controller running its application firmware (vendor 0x8888): one HID
// interface without endpoints, the monitor request and answer, and the reset
// request after which it leaves the bus and a bootloader takes its place.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/device_model.hpp"

namespace sim {

// Raw meter words as the firmware reports them.
struct Meters {
  // in_l, in_r, out_l, out_r, out_sub, out_cen, out_mon
  std::array<std::uint32_t, 7> levels{};
  std::int32_t comp = 0;
};

using ModelFactory = std::function<std::shared_ptr<DeviceModel>()>;

struct ControllerConfig {
  std::uint16_t product_id = 0x0001;
  std::string manufacturer = "Klemora";
  std::string product = "DSP Controller";
  std::string serial = "KL-000001";
  std::uint8_t hid_interface = 0;
  // The HID interface has an interrupt IN endpoint, as many firmwares have;
  // Linux then binds usbhid to it at arrival.
  bool interrupt_in = false;
  // Further alternate settings of the HID interface, each with one endpoint.
  int extra_alt_settings = 0;
  // A vendor-specific interface listed before the HID one.
  bool vendor_interface_first = false;
  // Empty: the built-in descriptor.
  std::vector<std::uint8_t> report_descriptor;
  std::size_t input_report_len = 64;
  std::chrono::milliseconds boot_delay{800};
  // What appears after a reset; empty: a basic bootloader device.
  ModelFactory after_reset;
};

class Controller : public DeviceModel {
 public:
  explicit Controller(ControllerConfig config = {});

  usb::DeviceDescriptor device_descriptor() const override;
  usb::ConfigDescriptor config_descriptor() const override;
  std::string string_descriptor(std::uint8_t index) const override;
  Transfer control(const Setup& setup, std::span<const std::uint8_t> out, BusPort& port) override;

  void set_meters(const Meters& m);
  // Called for each monitor answer instead of the fixed words (live demos).
  void set_meter_source(std::function<Meters()> source);
  int monitor_requests();
  bool reset_requested();

  static std::vector<std::uint8_t> default_report_descriptor();

 private:
  ControllerConfig config_;
  std::mutex mu_;
  Meters meters_;
  std::function<Meters()> source_;
  bool monitor_pending_ = false;
  bool reset_pending_ = false;
  bool reset_done_ = false;
  int monitor_requests_ = 0;
};

}  // namespace sim
