#pragma once
// A bridge, the product's libusb backend and a context of its own, for tests
// that drive the usb module against emulated devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "usb/libusb_backend.hpp"
#include "usb/usb.hpp"
#include "usbfs_bridge.hpp"

namespace umock {

using namespace std::chrono_literals;

class RealUsb : public testing::Test {
 protected:
  // A fresh context sees the devices added so far; later arrivals and
  // departures reach it through uevents.
  usb::Context& ctx() {
    if (!ctx_) {
      EXPECT_EQ(backend_->new_context(ctx_), 0);
    }
    return *ctx_;
  }
  std::vector<usb::UsbDev> listed() {
    auto r = usb::enumerate(ctx());
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::vector<usb::UsbDev>{};
  }
  // libusb applies hotplug events on its own thread, so a change shows in a
  // later device list, not necessarily the next one.
  bool eventually(const std::function<bool(const std::vector<usb::UsbDev>&)>& pred) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (pred(listed())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The process-wide context learns of devices added after it was created
  // from uevents, on its own thread: wait until it lists `address`.
  bool shared_sees(std::uint8_t address) {
    usb::Context* shared = nullptr;
    if (backend_->shared_context(shared) != 0) return false;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto l = usb::enumerate(*shared);
      if (l.ok() && has(*l, address)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static bool has(const std::vector<usb::UsbDev>& l, std::uint8_t address) {
    return std::any_of(l.begin(), l.end(), [&](const usb::UsbDev& d) { return d.address == address; });
  }

  UsbfsBridge bridge;
  std::unique_ptr<usb::Backend> backend_ = usb::make_libusb_backend();
  std::unique_ptr<usb::Context> ctx_;
};

}  // namespace umock
