// The in-memory bus and the usbfs bridge hand the host the same descriptor
// bytes for the same model: what libusb reads from the bridge's sysfs and
// usbfs node equals what the bus answers through usb::Backend.
#include "sim/descriptors.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

#include <functional>
#include <memory>
#include <vector>

#include "common/clock.hpp"
#include "real_usb.hpp"
#include "sim/boot_device.hpp"
#include "sim/bus.hpp"
#include "sim/controller.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// GET_DESCRIPTOR through a handle; empty when it fails.
Bytes get_descriptor(usb::DeviceHandle& h, std::uint8_t type, std::uint8_t index, std::uint16_t lang = 0) {
  Bytes buf(4096);
  const int n = h.control_transfer(0x80, LIBUSB_REQUEST_GET_DESCRIPTOR, static_cast<std::uint16_t>(type << 8 | index),
                                   lang, buf.data(), static_cast<std::uint16_t>(buf.size()), 1000);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

std::unique_ptr<usb::DeviceHandle> open_at(usb::Context& ctx, std::uint8_t bus, std::uint8_t address) {
  std::vector<std::shared_ptr<usb::Device>> list;
  EXPECT_GE(ctx.get_device_list(list), 0);
  std::unique_ptr<usb::DeviceHandle> h;
  for (auto& d : list) {
    if (d->bus_number() == bus && d->device_address() == address) {
      EXPECT_EQ(d->open(h), 0);
    }
  }
  return h;
}

struct ModelCase {
  const char* name;
  std::function<std::shared_ptr<sim::DeviceModel>()> make;
};

using Descriptors = umock::RealUsb;

TEST_F(Descriptors, BusAndUsbfsBridgeSerialiseAModelAlike) {
  const ModelCase cases[] = {
      {"controller", [] { return std::make_shared<sim::Controller>(); }},
      {"controller with endpoints, alternate settings and a vendor interface",
       [] {
         sim::ControllerConfig c;
         c.hid_interface = 1;
         c.vendor_interface_first = true;
         c.interrupt_in = true;
         c.extra_alt_settings = 2;
         c.manufacturer = "Công ty Klemora";
         return std::make_shared<sim::Controller>(c);
       }},
      {"bootloader", [] { return std::make_shared<sim::BootDevice>(); }},
      {"no interfaces",
       [] {
         return std::make_shared<sim::PlainDevice>(0x1234, 0x5678, std::vector<std::string>{"Maker", "", "S1"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In memory, through the seam.
    tv::VirtualClock clock;
    sim::Bus bus(clock, 1);
    const auto at = bus.attach(c.make());
    usb::Context* shared = nullptr;
    ASSERT_EQ(bus.shared_context(shared), 0);
    auto sim_handle = open_at(*shared, at.bus, at.address);
    ASSERT_NE(sim_handle, nullptr);
    Bytes from_bus = get_descriptor(*sim_handle, LIBUSB_DT_DEVICE, 0);
    ASSERT_EQ(from_bus.size(), 18u);
    const Bytes config = get_descriptor(*sim_handle, LIBUSB_DT_CONFIG, 0);
    ASSERT_GE(config.size(), 9u);
    EXPECT_EQ(config[2] | config[3] << 8, static_cast<int>(config.size()));  // wTotalLength
    from_bus.insert(from_bus.end(), config.begin(), config.end());

    // Behind an emulated usbfs node: what libusb reads from sysfs.
    const std::uint8_t address = bridge.add(c.make());
    EXPECT_EQ(bridge.sysfs_descriptors(address), from_bus);

    // Strings come from the node itself, through real libusb.
    auto real_handle = open_at(ctx(), umock::UsbfsBridge::kBus, address);
    ASSERT_NE(real_handle, nullptr);
    for (std::uint8_t index = 0; index <= 3; ++index) {
      SCOPED_TRACE(index);
      const std::uint16_t lang = index == 0 ? 0 : 0x0409;
      EXPECT_EQ(get_descriptor(*real_handle, LIBUSB_DT_STRING, index, lang),
                get_descriptor(*sim_handle, LIBUSB_DT_STRING, index, lang));
    }
  }
}

// The layout itself (USB 2.0 chapter 9, HID 1.11): the configuration, the HID
// interface, its HID class descriptor, and wTotalLength over all of them.
TEST(DescriptorBytes, HidInterfaceCarriesItsClassDescriptor) {
  sim::ControllerConfig cfg;
  cfg.interrupt_in = true;
  // clang-format off
  const Bytes expected = {
      18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x88, 0x88, 0x01, 0x00, 0x00, 0x01, 1, 2, 3, 1,  // device
      9, 2, 34, 0, 1, 1, 0, 0x80, 50,       // configuration, wTotalLength 34
      9, 4, 0, 0, 1, 3, 0, 0, 0,            // interface 0: HID, one endpoint
      9, 0x21, 0x11, 0x01, 0, 1, 0x22, 64, 0,  // HID 1.11, one report descriptor
      7, 5, 0x81, 3, 64, 0, 1,              // interrupt IN
  };
  // clang-format on
  EXPECT_EQ(sim::wire_descriptors(sim::Controller(cfg)), expected);
}

}  // namespace
