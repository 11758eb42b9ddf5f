/*
 * Drives the simulated USB bus as its users do: a test attaches a device model, finds it by
 * address in a device list, opens it and sends control transfers. Results follow libusb, a byte
 * count or a negative error code. The bus's own counters for handles, claims and contexts then
 * show what was left behind. Arrivals follow a virtual clock that the tests advance by hand, so
 * delays are checked to the millisecond.
 */
#include "sim/bus.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

#include "sim/boot_device.hpp"
#include "sim/controller.hpp"
#include "usb/usb.hpp"

namespace {

using std::chrono::milliseconds;

class BusTest : public ::testing::Test {
 protected:
  std::vector<std::shared_ptr<usb::Device>> list() {
    usb::Context* ctx = nullptr;
    bus.shared_context(ctx);
    std::vector<std::shared_ptr<usb::Device>> out;
    EXPECT_GE(ctx->get_device_list(out), 0);
    return out;
  }
  // Records a failure and returns null if no listed device has the address. The temporary list is
  // gone on return, so the handle must work without it.
  std::unique_ptr<usb::DeviceHandle> open_at(sim::DeviceRef at) {
    for (auto& d : list()) {
      if (d->device_address() == at.address) {
        std::unique_ptr<usb::DeviceHandle> h;
        EXPECT_EQ(d->open(h), 0);
        return h;
      }
    }
    ADD_FAILURE() << "no device at " << int(at.address);
    return nullptr;
  }
  // The size of buf is the transfer length: the room offered when reading, the bytes sent when
  // writing. It matters to the controller, which answers a 9-byte and a 256-byte read of report 3
  // differently.
  static int xfer(usb::DeviceHandle& h, std::uint8_t bm, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                  std::vector<std::uint8_t>& buf) {
    return h.control_transfer(bm, req, value, index, buf.data(), static_cast<std::uint16_t>(buf.size()), 2000);
  }

  // Must precede bus, which is constructed with it.
  tv::VirtualClock clock;
  sim::Bus bus{clock, 2};
};

TEST_F(BusTest, AddressesGrowAndArrivalsFollowTheClock) {
  auto a = bus.attach(std::make_shared<sim::Controller>());
  // An address is not reused after an unplug, so the later arrival gets the next one.
  bus.unplug(a);
  bus.attach_after(milliseconds(500), std::make_shared<sim::BootDevice>());
  EXPECT_TRUE(list().empty());
  // 499 ms is one short of the delay; the next millisecond brings the device in.
  clock.advance(milliseconds(499));
  EXPECT_TRUE(list().empty());
  clock.advance(milliseconds(1));
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]->bus_number(), 2);
  EXPECT_EQ(l[0]->device_address(), a.address + 1);
}

TEST_F(BusTest, StandardDescriptorRequestsAreAnsweredFromTheModel) {
  auto at = bus.attach(std::make_shared<sim::Controller>());
  auto h = open_at(at);
  ASSERT_TRUE(h);
  std::vector<std::uint8_t> buf(255);
  // The high byte of the value is the descriptor type, the low byte its index. 0x0300 is string 0,
  // the language list: a 2-byte header and one 2-byte code, hence 4.
  ASSERT_EQ(xfer(*h, 0x80, 0x06, 0x0300, 0, buf), 4);
  EXPECT_EQ(buf[2] | (buf[3] << 8), 0x0409);
  int n = xfer(*h, 0x80, 0x06, 0x0302, 0x0409, buf);
  ASSERT_EQ(n, 2 + 2 * 14);  // "DSP Controller" in UTF-16LE
  EXPECT_EQ(buf[1], LIBUSB_DT_STRING);
  EXPECT_EQ(buf[2], 'D');
  EXPECT_EQ(buf[3], 0);
  ASSERT_EQ(xfer(*h, 0x80, 0x06, 0x0100, 0, buf), 18);
  EXPECT_EQ(buf[8] | (buf[9] << 8), 0x8888);
  n = xfer(*h, 0x80, 0x06, 0x0200, 0, buf);
  ASSERT_GE(n, 18);
  EXPECT_EQ(buf[2] | (buf[3] << 8), n);  // wTotalLength covers the interfaces
  // The first interface descriptor follows the 9-byte configuration descriptor; its class is at
  // offset 5.
  EXPECT_EQ(buf[9 + 5], LIBUSB_CLASS_HID);
  // An index without a string stalls.
  EXPECT_EQ(xfer(*h, 0x80, 0x06, 0x0309, 0x0409, buf), LIBUSB_ERROR_PIPE);
}

TEST_F(BusTest, AsciiStringsReplaceWhatIsNotAscii) {
  auto at = bus.attach(std::make_shared<sim::PlainDevice>(0x8888, 1, std::vector<std::string>{"Bộ", "ab", ""}));
  auto h = open_at(at);
  unsigned char buf[8] = {};
  // The second letter is several bytes in UTF-8 but a single UTF-16 unit, so it becomes one
  // question mark. The returned length leaves out the NUL.
  EXPECT_EQ(h->get_string_descriptor_ascii(1, buf, 8), 2);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "B?");
  EXPECT_EQ(h->get_string_descriptor_ascii(2, buf, 2), 1);  // room for one character and the NUL
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "a");
  EXPECT_EQ(h->get_string_descriptor_ascii(3, buf, 8), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(h->get_string_descriptor_ascii(0, buf, 8), LIBUSB_ERROR_INVALID_PARAM);
}

TEST_F(BusTest, ClaimsAreExclusiveAndCounted) {
  auto at = bus.attach(std::make_shared<sim::Controller>());
  auto h1 = open_at(at);
  auto h2 = open_at(at);
  EXPECT_EQ(bus.open_handles(at), 2);
  EXPECT_EQ(h1->claim_interface(0), 0);
  EXPECT_EQ(h2->claim_interface(0), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(h1->claim_interface(5), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(bus.claimed_interfaces(at), 1);
  // Closing drops the claim but is counted, so a forgotten release can be detected; the interface
  // is then free for h2.
  h1.reset();  // closed without releasing
  EXPECT_EQ(bus.closed_while_claimed(), 1);
  EXPECT_EQ(bus.claimed_interfaces(at), 0);
  EXPECT_EQ(h2->claim_interface(0), 0);
  bus.unplug(at);
  // libusb forgets the claim of a vanished device but reports the loss.
  EXPECT_EQ(h2->release_interface(0), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(bus.claimed_interfaces(at), 0);
  h2.reset();
  EXPECT_EQ(bus.open_handles(at), 0);
}

TEST_F(BusTest, FaultsHooksAndObservers) {
  auto a = bus.attach(std::make_shared<sim::Controller>());
  auto b = bus.attach(std::make_shared<sim::Controller>());
  auto ha = open_at(a);
  auto hb = open_at(b);
  std::vector<std::pair<std::uint8_t, int>> seen;
  bus.add_observer(
      [&](const sim::TransferEvent& ev, const sim::Transfer& r) { seen.emplace_back(ev.address, r.status); });
  std::vector<std::uint8_t> buf(9);

  bus.fail_transfer(2, LIBUSB_ERROR_IO);  // global count: the second transfer from now, on any device
  // Counted per device: b's first transfer is the second on the bus and takes the global error,
  // yet it still counts, so b's next one is number 2 and stalls.
  bus.update_faults(b, [](sim::DeviceFaults& f) { f.fail_transfer[2] = LIBUSB_ERROR_PIPE; });
  EXPECT_EQ(xfer(*ha, 0xA1, 0x01, 0x0300, 0, buf), 9);
  EXPECT_EQ(xfer(*hb, 0xA1, 0x01, 0x0300, 0, buf), LIBUSB_ERROR_IO);
  EXPECT_EQ(xfer(*hb, 0xA1, 0x01, 0x0300, 0, buf), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(xfer(*hb, 0xA1, 0x01, 0x0300, 0, buf), 9);

  // A returned transfer replaces the model's answer; nullopt lets the request go on to the model.
  // Status 0 with three data bytes reaches both caller and observer as a count of 3.
  int hook = bus.add_hook([&](const sim::TransferEvent& ev) -> std::optional<sim::Transfer> {
    if (ev.address == b.address) return sim::Transfer{0, {1, 2, 3}};
    return std::nullopt;
  });
  EXPECT_EQ(xfer(*hb, 0xA1, 0x01, 0x0300, 0, buf), 3);
  EXPECT_EQ(buf[2], 3);
  EXPECT_EQ(xfer(*ha, 0xA1, 0x01, 0x0300, 0, buf), 9);
  bus.remove_hook(hook);

  bus.unplug(a);
  EXPECT_EQ(xfer(*ha, 0xA1, 0x01, 0x0300, 0, buf), LIBUSB_ERROR_NO_DEVICE);
  // The observer sees final results, including injected errors, hooked answers and the transfer to
  // a device already gone.
  const std::vector<std::pair<std::uint8_t, int>> expect = {{a.address, 9},
                                                            {b.address, LIBUSB_ERROR_IO},
                                                            {b.address, LIBUSB_ERROR_PIPE},
                                                            {b.address, 9},
                                                            {b.address, 3},
                                                            {a.address, 9},
                                                            {a.address, LIBUSB_ERROR_NO_DEVICE}};
  EXPECT_EQ(seen, expect);
}

TEST_F(BusTest, OwnContextsAreTrackedWithTheirHandles) {
  auto at = bus.attach(std::make_shared<sim::Controller>());
  std::unique_ptr<usb::Context> ctx;
  ASSERT_EQ(bus.new_context(ctx), 0);
  EXPECT_EQ(bus.live_contexts(), 1);
  std::vector<std::shared_ptr<usb::Device>> l;
  ASSERT_EQ(ctx->get_device_list(l), 1);
  std::unique_ptr<usb::DeviceHandle> h;
  ASSERT_EQ(l[0]->open(h), 0);
  l.clear();
  ctx.reset();  // ended before the handle was closed: the wrong order
  EXPECT_EQ(bus.contexts_ended_with_open_handles(), 1);
  EXPECT_EQ(bus.live_contexts(), 0);
  // The handle can still be closed after its context has ended, and the bus counts it off.
  h.reset();
  EXPECT_EQ(bus.open_handles(at), 0);
}

TEST_F(BusTest, ControllerAnswersMonitorProbeAndReset) {
  sim::ControllerConfig cfg;
  cfg.boot_delay = milliseconds(700);
  auto model = std::make_shared<sim::Controller>(cfg);
  sim::Meters m;
  m.levels = {1, 2, 3, 4, 5, 6, 0x00ABCDEF};
  m.comp = -2;
  model->set_meters(m);
  auto at = bus.attach(model);
  auto h = open_at(at);

  std::vector<std::uint8_t> in(256);
  ASSERT_EQ(xfer(*h, 0xA1, 0x01, 0x0100, 0, in), 64);
  EXPECT_EQ(in[0], 0);  // no request: no meter answer

  std::vector<std::uint8_t> req = {0xA5, 0x5A, 0xF8, 0x00, 0x16};
  ASSERT_EQ(xfer(*h, 0x21, 0x09, 0x0200, 0, req), 5);
  in.assign(256, 0);
  ASSERT_EQ(xfer(*h, 0xA1, 0x01, 0x0100, 0, in), 64);
  EXPECT_EQ(std::vector<std::uint8_t>(in.begin(), in.begin() + 3), (std::vector<std::uint8_t>{0xA5, 0x5A, 0xF8}));
  EXPECT_EQ(in[4], 1);
  // Levels are 32-bit little-endian from byte 4, so the seventh starts at 4 + 6 * 4 = 28. comp
  // follows at 32 as a signed value: -2 is FE FF FF FF.
  EXPECT_EQ(in[28] | (in[29] << 8) | (in[30] << 16) | (in[31] << 24), 0x00ABCDEF);
  EXPECT_EQ(in[32], 0xFE);
  EXPECT_EQ(in[35], 0xFF);
  EXPECT_EQ(model->monitor_requests(), 1);

  // A 9-byte read of report 3 with no reset request before it must leave the device on the bus.
  std::vector<std::uint8_t> probe(9, 0xEE);
  ASSERT_EQ(xfer(*h, 0xA1, 0x01, 0x0300, 0, probe), 9);
  EXPECT_TRUE(bus.present(at));

  std::vector<std::uint8_t> reset(256, 0);
  reset[0] = 0xAA;
  ASSERT_EQ(xfer(*h, 0x21, 0x09, 0x0300, 0, reset), 256);
  std::vector<std::uint8_t> ack(256);
  ASSERT_EQ(xfer(*h, 0xA1, 0x01, 0x0300, 0, ack), 256);
  EXPECT_EQ(ack[0], 0x55);
  // Once the acknowledgement is read the controller is off the bus; after boot_delay the
  // bootloader arrives in its place, with its own ids and a new address.
  EXPECT_FALSE(bus.present(at));
  EXPECT_EQ(xfer(*h, 0xA1, 0x01, 0x0300, 0, ack), LIBUSB_ERROR_NO_DEVICE);
  clock.advance(milliseconds(699));
  EXPECT_TRUE(list().empty());
  clock.advance(milliseconds(1));
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  usb::DeviceDescriptor d;
  ASSERT_EQ(l[0]->get_device_descriptor(d), 0);
  EXPECT_EQ(d.vendor_id, 0x0000);
  EXPECT_EQ(d.product_id, 0x2244);
  EXPECT_EQ(l[0]->device_address(), at.address + 1);
}

TEST_F(BusTest, ControllerStallsRequestsForOtherInterfaces) {
  sim::ControllerConfig cfg;
  cfg.hid_interface = 1;
  cfg.vendor_interface_first = true;
  auto at = bus.attach(std::make_shared<sim::Controller>(cfg));
  auto h = open_at(at);
  std::vector<std::uint8_t> buf(512);
  // With HID on interface 1, a request for the report descriptor (0x2200) must carry index 1;
  // index 0 stalls.
  EXPECT_EQ(xfer(*h, 0x81, 0x06, 0x2200, 0, buf), LIBUSB_ERROR_PIPE);
  int n = xfer(*h, 0x81, 0x06, 0x2200, 1, buf);
  EXPECT_EQ(n, static_cast<int>(sim::Controller::default_report_descriptor().size()));
  EXPECT_GE(n, 40);
}

}  // namespace
