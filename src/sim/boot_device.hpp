#pragma once
// The chip's HID bootloader as it shows on the bus (0000:2244): it can be
// listed, opened and described and takes reports on endpoint 0. Richer
// bootloader models derive from it.
#include <mutex>
#include <string>
#include <vector>

#include "sim/device_model.hpp"

namespace sim {

struct BootDeviceConfig {
  std::string manufacturer;
  std::string product = "Unnamed Device";
  std::string serial;
  std::uint8_t hid_interface = 0;
};

class BootDevice : public DeviceModel {
 public:
  explicit BootDevice(BootDeviceConfig config = {});

  usb::DeviceDescriptor device_descriptor() const override;
  usb::ConfigDescriptor config_descriptor() const override;
  std::string string_descriptor(std::uint8_t index) const override;
  // Accepts every SET_REPORT, answers GET_REPORT with zeros and the report
  // descriptor request with its descriptor; anything else stalls.
  Transfer control(const Setup& setup, std::span<const std::uint8_t> out, BusPort& port) override;

  // Reports received through SET_REPORT, oldest first.
  std::vector<std::vector<std::uint8_t>> received();

 protected:
  BootDeviceConfig config_;

 private:
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> received_;
};

}  // namespace sim
