// The reset request to a controller in application mode.
#include "proto/reset.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

#include "sim/bus.hpp"
#include "sim/controller.hpp"

namespace {

struct Seen {
  sim::Setup setup;
  std::vector<std::uint8_t> out;
};

struct ResetRig {
  // The observer captures this, so a rig has to stay where it was built. It records transfers in
  // the order they happen, which is what lets the tests index seen.
  explicit ResetRig(std::shared_ptr<sim::DeviceModel> model) : bus(clock) {
    at = bus.attach(std::move(model));
    bus.add_observer([this](const sim::TransferEvent& ev, const sim::Transfer&) {
      seen.push_back({ev.setup, ev.out});
    });
  }
  usb::Link link() {
    usb::Context* ctx = nullptr;
    EXPECT_EQ(bus.shared_context(ctx), 0);
    auto l = usb::Link::open_filtered(*ctx, at.bus, at.address, usb::TargetKind::Any);
    EXPECT_TRUE(l.ok());
    // Drops whatever opening the link put on the bus, so seen[0] is the reset request and seen[1]
    // the read of its answer.
    seen.clear();
    return std::move(*l);
  }
  // Declared ahead of bus, which is constructed from it: members are initialised in declaration
  // order.
  tv::VirtualClock clock;
  sim::Bus bus;
  sim::DeviceRef at;
  std::vector<Seen> seen;
};

std::shared_ptr<sim::Controller> controller() {
  sim::ControllerConfig cfg;
  // A number other than 0, so a w_index of 2 in the request shows that the interface really comes
  // from the device.
  cfg.hid_interface = 2;
  return std::make_shared<sim::Controller>(cfg);
}

TEST(ResetToBoot, SendsFeatureRequestAndReadsTheAnswerOfTheSameLength) {
  struct Case {
    std::uint64_t len;
    std::uint16_t sent;
  };
  // A length of 0 turns into 256 and 10000 is cut to 4096, while 10 and 4096 go out unchanged.
  for (const Case c : {Case{0, 256}, Case{10, 10}, Case{4096, 4096}, Case{10000, 4096}}) {
    SCOPED_TRACE(c.len);
    ResetRig rig(controller());
    auto link = rig.link();
    const proto::ResetResult r = proto::reset_to_boot(link, c.len);
    EXPECT_EQ(r.sent_len, c.sent);
    EXPECT_TRUE(r.set_ok && r.get_ok && r.ack);
    EXPECT_EQ(r.set_err, std::nullopt);
    EXPECT_EQ(r.get_err, std::nullopt);
    // At most 16 bytes of the answer are kept, so the 10-byte case expects a head of 10.
    std::vector<std::uint8_t> head(std::min<std::size_t>(16, c.sent), 0);
    head[0] = 0x55;
    EXPECT_EQ(r.resp_head, head);

    ASSERT_EQ(rig.seen.size(), 2u);
    std::vector<std::uint8_t> request(c.sent, 0);
    request[0] = 0xAA;
    // 0x21 with 0x09 is a HID SET_REPORT to an interface, and 0xA1 with 0x01 the matching
    // GET_REPORT; 0x03 in the high byte of w_value marks a feature report, here with report ID 0.
    EXPECT_EQ(rig.seen[0].setup.bm_request_type, 0x21);
    EXPECT_EQ(rig.seen[0].setup.b_request, 0x09);
    EXPECT_EQ(rig.seen[0].setup.w_value, 0x0300);
    EXPECT_EQ(rig.seen[0].setup.w_index, 2);  // the controller's HID interface
    EXPECT_EQ(rig.seen[0].out, request);
    EXPECT_EQ(rig.seen[1].setup.bm_request_type, 0xA1);
    EXPECT_EQ(rig.seen[1].setup.b_request, 0x01);
    EXPECT_EQ(rig.seen[1].setup.w_value, 0x0300);
    EXPECT_EQ(rig.seen[1].setup.w_length, c.sent);
  }
}

TEST(ResetToBoot, TransferFailuresAreRecordedNotReturned) {
  // Answers every feature read with 0x55 whether or not the request arrived.
  auto always_ack = [] {
    return std::make_shared<sim::PlainDevice>(0x8888, 0x0001, std::vector<std::string>{}, usb::ConfigDescriptor{},
                                              [](const sim::Setup& s, std::span<const std::uint8_t>, sim::BusPort&) {
                                                if (s.bm_request_type == 0x21) return sim::Transfer{s.w_length, {}};
                                                std::vector<std::uint8_t> r(s.w_length, 0);
                                                r[0] = 0x55;
                                                return sim::Transfer{static_cast<int>(r.size()), r};
                                              });
  };
  {
    ResetRig rig(always_ack());
    auto link = rig.link();
    // Transfer 1 is the request and transfer 2 the read. The read still goes out after a failed
    // request, which is why get_ok and ack can be true here.
    rig.bus.fail_transfer(1, LIBUSB_ERROR_PIPE);
    const auto r = proto::reset_to_boot(link, 0);
    EXPECT_FALSE(r.set_ok);
    EXPECT_EQ(r.set_err, "Pipe error");
    EXPECT_TRUE(r.get_ok);
    EXPECT_TRUE(r.ack);  // the answer decides, not the request
  }
  {
    ResetRig rig(always_ack());
    auto link = rig.link();
    rig.bus.fail_transfer(2, LIBUSB_ERROR_TIMEOUT);
    const auto r = proto::reset_to_boot(link, 0);
    EXPECT_TRUE(r.set_ok);
    EXPECT_FALSE(r.get_ok);
    EXPECT_EQ(r.get_err, "Operation timed out");
    // A failed read leaves the head as 16 zeros, and without the 0x55 answer ack stays false.
    EXPECT_EQ(r.resp_head, std::vector<std::uint8_t>(16, 0));
    EXPECT_FALSE(r.ack);
  }
}

}  // namespace
