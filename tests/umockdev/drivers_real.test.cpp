// Kernel drivers under the real libusb backend: usbhid holds a HID interface
// with an interrupt endpoint from the moment the device arrives, and usbfs
// refuses class requests to an interface someone else holds. The link detaches
// the driver while it works and gives the interface back when it is dropped.
#include <gtest/gtest.h>
#include <libusb.h>

#include <memory>
#include <sstream>

#include "common/clock.hpp"
#include "lib_desktop/env.hpp"
#include "lib_desktop/monitor.hpp"
#include "real_usb.hpp"
#include "sim/boot_device.hpp"
#include "sim/controller.hpp"
#include "test_model.hpp"
#include "usb/usb.hpp"

namespace {

using umock::RealUsb;
using umock::TestModel;
using umock::UsbfsBridge;

constexpr std::uint8_t kBus = UsbfsBridge::kBus;

sim::ControllerConfig with_interrupt_in() {
  sim::ControllerConfig cc;
  cc.interrupt_in = true;
  return cc;
}

struct ArrivalCase {
  const char* name;
  usb::ConfigDescriptor config;
  unsigned iface;
  const char* driver;
};

void PrintTo(const ArrivalCase& c, std::ostream* os) {
  *os << c.name;
}

class DriverAtArrival : public RealUsb, public testing::WithParamInterface<ArrivalCase> {};

// usbhid only drives a HID interface whose current (first) setting has an
// interrupt IN endpoint; libusb sees it through USBDEVFS_GETDRIVER.
TEST_P(DriverAtArrival, UsbhidTakesHidInterfacesWithAnInterruptEndpoint) {
  const ArrivalCase& c = GetParam();
  auto m = std::make_shared<TestModel>(0x8888, 0x0003);
  m->config = c.config;
  const auto a = bridge.add(m);
  EXPECT_EQ(bridge.driver(a, c.iface), c.driver);

  std::vector<std::shared_ptr<usb::Device>> list;
  ASSERT_EQ(ctx().get_device_list(list), 0);
  std::unique_ptr<usb::DeviceHandle> h;
  for (auto& d : list) {
    if (d->device_address() == a) {
      ASSERT_EQ(d->open(h), 0);
    }
  }
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->kernel_driver_active(static_cast<int>(c.iface)), std::string(c.driver).empty() ? 0 : 1);
}

using AS = usb::AltSetting;
using IF = usb::Interface;
INSTANTIATE_TEST_SUITE_P(
    Configs, DriverAtArrival,
    testing::Values(
        ArrivalCase{"ControlOnlyHid", {{IF{{AS{0, 3, 0, 0, 0}}}}}, 0, ""},
        ArrivalCase{"HidWithInterruptIn", {{IF{{AS{0, 3, 0, 0, 1}}}}}, 0, "usbhid"},
        ArrivalCase{"HidBehindVendorInterface", {{IF{{AS{0, 0xFF, 0, 0, 2}}}, IF{{AS{1, 3, 0, 0, 1}}}}}, 1, "usbhid"},
        ArrivalCase{"VendorInterfaceWithEndpoints", {{IF{{AS{0, 0xFF, 0, 0, 2}}}}}, 0, ""},
        // Only the first setting counts: it is the current one at arrival.
        ArrivalCase{"EndpointOnlyInALaterSetting", {{IF{{AS{0, 3, 0, 0, 0}, AS{0, 3, 0, 0, 1}}}}}, 0, ""}),
    [](const testing::TestParamInfo<ArrivalCase>& i) { return std::string(i.param.name); });

// A file that skips the claim gets one implicitly on its first class request,
// which fails while usbhid holds the interface; requests to the device itself
// need no claim.
TEST_F(RealUsb, UnclaimedClassRequestsAreRefusedWhileADriverHolds) {
  const auto bound = bridge.add(std::make_shared<sim::Controller>(with_interrupt_in()));
  const auto free = bridge.add(std::make_shared<sim::Controller>());
  std::vector<std::shared_ptr<usb::Device>> list;
  ASSERT_EQ(ctx().get_device_list(list), 0);
  auto open = [&](std::uint8_t address) {
    std::unique_ptr<usb::DeviceHandle> h;
    for (auto& d : list) {
      if (d->device_address() == address) {
        EXPECT_EQ(d->open(h), 0);
      }
    }
    return h;
  };
  unsigned char buf[64] = {};
  {
    auto h = open(bound);
    ASSERT_NE(h, nullptr);
    EXPECT_GT(h->get_string_descriptor_ascii(2, buf, sizeof buf), 0);
    const int rc = h->control_transfer(0x81, 0x06, 0x2200, 0, buf, sizeof buf, 1000);
    EXPECT_EQ(usb::error_text(rc), "Input/Output Error");
    EXPECT_EQ(bridge.driver(bound, 0), "usbhid");
  }
  {
    auto h = open(free);
    ASSERT_NE(h, nullptr);
    EXPECT_GT(h->control_transfer(0x81, 0x06, 0x2200, 0, buf, sizeof buf, 1000), 0);
    EXPECT_EQ(bridge.driver(free, 0), "usbfs");
    EXPECT_EQ(bridge.claimed_interfaces(free), 1u);
  }
  // Closing the file ends its implicit claim, and no driver comes back.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (bridge.claimed_interfaces(free) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(bridge.claimed_interfaces(free), 0u);
  EXPECT_EQ(bridge.driver(free, 0), "");
}

// Each reading opens a link: usbhid is detached for it and bound again after.
TEST_F(RealUsb, MeterReadingsOnADriverBoundControllerGiveTheInterfaceBack) {
  auto controller = std::make_shared<sim::Controller>(with_interrupt_in());
  sim::Meters meters;
  meters.levels[0] = 8388607;  // full scale: 0 dB
  controller->set_meters(meters);
  const auto a = bridge.add(controller);
  ASSERT_EQ(bridge.driver(a, 0), "usbhid");
  ASSERT_TRUE(shared_sees(a));

  tv::SteadyClock clock;
  app_lib::Env env{*backend_, clock, nullptr};
  for (int i = 1; i <= 3; ++i) {
    std::ostringstream diag;
    auto m = app_lib::get_monitor_data(env, kBus, a, &diag);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_NEAR(m->in_l, 0.0f, 0.01f);
    EXPECT_EQ(bridge.detaches(a), i);
    EXPECT_EQ(bridge.reattaches(a), i);
    EXPECT_EQ(bridge.driver(a, 0), "usbhid");
    EXPECT_EQ(bridge.claimed_interfaces(a), 0u);
  }
  EXPECT_EQ(controller->monitor_requests(), 3);
}

struct BusyCase {
  const char* name;
  bool refuse_detach;  // else another program holds the interface
};

void PrintTo(const BusyCase& c, std::ostream* os) {
  *os << c.name;
}

class BusyInterface : public RealUsb, public testing::WithParamInterface<BusyCase> {};

// Without its interface every transfer would fail with a vague I/O error; the
// link says what is wrong instead, and leaves the holder alone.
TEST_P(BusyInterface, LinkAndMeterFailWithResourceBusy) {
  const BusyCase& c = GetParam();
  auto controller = std::make_shared<sim::Controller>(with_interrupt_in());
  const auto a = bridge.add(controller);
  if (c.refuse_detach)
    bridge.refuse_detach(a);
  else
    bridge.hold_elsewhere(a, 0);
  const std::string holder = bridge.driver(a, 0);
  ASSERT_TRUE(shared_sees(a));

  auto link = usb::Link::open_filtered(ctx(), kBus, a, usb::TargetKind::Sdk);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error(), "Resource busy");

  tv::SteadyClock clock;
  app_lib::Env env{*backend_, clock, nullptr};
  std::ostringstream diag;
  auto m = app_lib::get_monitor_data(env, kBus, a, &diag);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "Resource busy");
  EXPECT_EQ(controller->monitor_requests(), 0);
  EXPECT_EQ(bridge.driver(a, 0), holder);
  EXPECT_EQ(bridge.detaches(a), 0);
}

INSTANTIATE_TEST_SUITE_P(Holders, BusyInterface,
                         testing::Values(BusyCase{"DriverRefusesDetach", true},
                                         BusyCase{"AnotherProgramHoldsIt", false}),
                         [](const testing::TestParamInfo<BusyCase>& i) { return std::string(i.param.name); });

}  // namespace
