#pragma once
// A plain device with fixed identity that stalls every class request unless
// given a handler: foreign devices and simple fixtures.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "sim/device_model.hpp"

namespace sim {

class PlainDevice : public DeviceModel {
 public:
  using Handler = std::function<Transfer(const Setup&, std::span<const std::uint8_t>, BusPort&)>;
  PlainDevice(std::uint16_t vendor_id, std::uint16_t product_id, std::vector<std::string> strings = {},
              usb::ConfigDescriptor config = {}, Handler handler = {});

  usb::DeviceDescriptor device_descriptor() const override;
  usb::ConfigDescriptor config_descriptor() const override { return config_; }
  std::string string_descriptor(std::uint8_t index) const override;
  Transfer control(const Setup& setup, std::span<const std::uint8_t> out, BusPort& port) override;

 private:
  usb::DeviceDescriptor desc_;
  std::vector<std::string> strings_;  // manufacturer, product, serial (empty: index 0)
  usb::ConfigDescriptor config_;
  Handler handler_;
};

}  // namespace sim
