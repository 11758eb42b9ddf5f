// LibusbBackend straight against emulated usbfs devices: each seam call does
// what the libusb call it stands for does on a real bus.
#include <gtest/gtest.h>
#include <libusb.h>

#include <memory>

#include "test_model.hpp"
#include "usb/libusb_backend.hpp"
#include "usbfs_bridge.hpp"

namespace {

using umock::TestModel;
using umock::UsbfsBridge;

// The three string indexes in the descriptor must match keys in strings; the tests below rely on
// the lengths of "Maker" (5) and "Gadget" (6).
std::shared_ptr<TestModel> hid_device(std::uint16_t vid, std::uint16_t pid) {
  auto m = std::make_shared<TestModel>(vid, pid);
  m->desc.i_manufacturer = 1;
  m->desc.i_product = 2;
  m->desc.i_serial = 3;
  m->strings = {{1, "Maker"}, {2, "Gadget"}, {3, "SN0001"}};
  m->config.interfaces = {usb::Interface{{usb::AltSetting{0, 3, 0, 0, 0}}}};
  return m;
}

class BackendTest : public testing::Test {
 protected:
  std::unique_ptr<usb::Context> context() {
    std::unique_ptr<usb::Context> ctx;
    EXPECT_EQ(backend->new_context(ctx), 0);
    return ctx;
  }
  // Gives nullptr when nothing on the bridge's bus has this address, so callers assert before use.
  // The returned pointer keeps the device alive after the list is gone.
  std::shared_ptr<usb::Device> device_at(usb::Context& ctx, std::uint8_t address) {
    std::vector<std::shared_ptr<usb::Device>> list;
    EXPECT_EQ(ctx.get_device_list(list), 0);
    for (auto& d : list) {
      if (d->bus_number() == UsbfsBridge::kBus && d->device_address() == address) return d;
    }
    return nullptr;
  }
  // Declared before backend, so it is destroyed after it and the emulated devices outlast the
  // libusb side.
  UsbfsBridge bridge;
  std::unique_ptr<usb::Backend> backend = usb::make_libusb_backend();
};

// libusb_exit must wait for the last device and handle, whatever order the
// caller drops them in (ASan reports the use after free otherwise).
TEST_F(BackendTest, HandlesAndDevicesOutliveTheirContext) {
  const auto a = bridge.add(hid_device(0x8888, 0x1234));
  auto ctx = context();
  auto dev = device_at(*ctx, a);
  ASSERT_NE(dev, nullptr);
  std::unique_ptr<usb::DeviceHandle> h;
  ASSERT_EQ(dev->open(h), 0);
  // Drops the caller's context while dev and h are still held; both must go on working.
  ctx.reset();
  unsigned char text[255] = {};
  EXPECT_EQ(h->get_string_descriptor_ascii(1, text, sizeof text), 5);
  h.reset();
  usb::DeviceDescriptor d;
  // With the handle gone too, dev is the last object left and must still answer.
  EXPECT_EQ(dev->get_device_descriptor(d), 0);
  EXPECT_EQ(d.product_id, 0x1234);
}

TEST_F(BackendTest, ControlTransferReachesTheModel) {
  auto m = hid_device(0x8888, 0x0001);
  // Echoes parts of the setup packet, so the reply proves that the request's fields arrived:
  // w_value 0x0100 comes back as 0x01 in the second byte.
  m->on_control = [](const sim::Setup& s, std::span<const std::uint8_t>, sim::BusPort&) {
    sim::Transfer t;
    t.in = {0xA5, static_cast<std::uint8_t>(s.w_value >> 8), static_cast<std::uint8_t>(s.w_index)};
    t.status = 3;
    return t;
  };
  const auto a = bridge.add(m);
  auto ctx = context();
  auto dev = device_at(*ctx, a);
  ASSERT_NE(dev, nullptr);
  std::unique_ptr<usb::DeviceHandle> h;
  ASSERT_EQ(dev->open(h), 0);
  ASSERT_NE(h, nullptr);
  unsigned char buf[64] = {};
  // A HID GET_REPORT for input report 0. The result is the 3 bytes the model supplied, not the 64
  // asked for.
  EXPECT_EQ(h->control_transfer(0xA1, 0x01, 0x0100, 0, buf, sizeof buf, 1000), 3);
  EXPECT_EQ(buf[0], 0xA5);
  EXPECT_EQ(buf[1], 0x01);
  unsigned char text[255] = {};
  // Answered from the model's strings: on_control would have put 0xA5 first.
  const int n = h->get_string_descriptor_ascii(2, text, sizeof text);
  ASSERT_EQ(n, 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 6), "Gadget");
}

}  // namespace
