#pragma once
// A small model with descriptors and answers set by each test, for what the
// controller model does not show (alternate settings, foreign vendors, faults).
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/device_model.hpp"

namespace umock {

class TestModel : public sim::DeviceModel {
 public:
  usb::DeviceDescriptor desc;
  usb::ConfigDescriptor config;
  std::map<std::uint8_t, std::string> strings;
  std::function<sim::Transfer(const sim::Setup&, std::span<const std::uint8_t>, sim::BusPort&)> on_control;

  TestModel(std::uint16_t vid, std::uint16_t pid) {
    desc.vendor_id = vid;
    desc.product_id = pid;
  }
  usb::DeviceDescriptor device_descriptor() const override { return desc; }
  usb::ConfigDescriptor config_descriptor() const override { return config; }
  std::string string_descriptor(std::uint8_t index) const override {
    auto it = strings.find(index);
    return it == strings.end() ? std::string() : it->second;
  }
  sim::Transfer control(const sim::Setup& s, std::span<const std::uint8_t> out, sim::BusPort& port) override {
    if (on_control) return on_control(s, out, port);
    return sim::Transfer{static_cast<int>(out.size()), {}};
  }
};

}  // namespace umock
