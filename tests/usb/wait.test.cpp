/*
 * Checks how long the two bootloader waits take and which device they return, using a simulated
 * USB bus driven by a virtual clock, so every duration is exact. A wait sleeps 400 ms before its
 * first look and 300 ms between looks, which puts looks at 400, 700, 1000 and so on unless
 * something else moves the clock. Tests change the bus from the clock's sleep hook or with delayed
 * attachments, then compare the device found and the elapsed virtual time.
 */
#include <gtest/gtest.h>
#include <libusb.h>

#include <utility>

#include "sim/boot_device.hpp"
#include "sim/bus.hpp"
#include "sim/controller.hpp"
#include "usb/usb.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct Outcome {
  tv::Result<std::optional<usb::UsbDev>> result;
  nanoseconds elapsed;
};

// Fixture for tests that need one bus and clock; table tests build their own pair per row so that
// each row starts at time zero.
class WaitTest : public ::testing::Test {
 protected:
  Outcome wait(std::vector<std::string> known, std::uint64_t timeout_ms) {
    usb::Context* ctx = nullptr;
    bus.shared_context(ctx);
    const auto start = clock.now();
    auto r = usb::wait_for_bootloader(*ctx, clock, known, timeout_ms);
    return {std::move(r), clock.now() - start};
  }
  // Gives "none" for a failed wait as well as for one that found nothing, so tests check ok()
  // separately to tell the two apart.
  static std::string key_of(const Outcome& o) {
    if (!o.result.ok() || !o.result->has_value()) return "none";
    return usb::device_key((*o.result)->bus, (*o.result)->address);
  }

  tv::VirtualClock clock;
  // Must stay below clock: the bus is constructed from it, and members are built in declaration
  // order and destroyed in reverse. The 20 is the bus number that appears in keys such as "20:7".
  sim::Bus bus{clock, 20};
};

TEST_F(WaitTest, TimingOfLooks) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> boots;  // addresses of bootloaders on bus 20
    // Keys of bootloaders seen before the wait. One of these is returned only once 1.5 s have
    // passed or the deadline is reached, while an unknown one is taken at once.
    std::vector<std::string> known;
    std::uint64_t timeout_ms;
    std::string found;
    milliseconds at;
  };
  // The deadline is tested only at a look, so the result can come later than the timeout: with
  // 2000 ms the look at 1900 is too early and the one at 2200 ends the wait. Keys must match
  // whole, so neither "20:70" nor "2:7" makes 20:7 known.
  const Case cases[] = {
      {"unknown bootloader: first look", {7}, {}, 9000, "20:7", milliseconds(400)},
      {"known only: first look after 1.5 s", {7}, {"20:7"}, 9000, "20:7", milliseconds(1600)},
      {"known only, deadline first", {7}, {"20:7"}, 1000, "20:7", milliseconds(1000)},
      {"known only, deadline between looks", {7}, {"20:7"}, 800, "20:7", milliseconds(1000)},
      {"unknown beside a known one", {7, 9}, {"20:7"}, 9000, "20:9", milliseconds(400)},
      {"first unknown in list order", {7, 9, 8}, {"20:7"}, 9000, "20:9", milliseconds(400)},
      {"known list of another device", {7}, {"20:70", "2:7"}, 9000, "20:7", milliseconds(400)},
      {"nothing, 2000 ms", {}, {}, 2000, "none", milliseconds(2200)},
      {"nothing, timeout 0: one look", {}, {}, 0, "none", milliseconds(400)},
      {"known only, timeout 0", {7}, {"20:7"}, 0, "20:7", milliseconds(400)},
  };
  for (const auto& c : cases) {
    tv::VirtualClock clk;
    sim::Bus b(clk, 20);
    // A device that is not a bootloader is present in every row, so the "none" rows also prove
    // that it is not picked.
    b.attach_at(20, 3, std::make_shared<sim::Controller>());
    for (auto a : c.boots) b.attach_at(20, a, std::make_shared<sim::BootDevice>());
    usb::Context* ctx = nullptr;
    b.shared_context(ctx);
    auto r = usb::wait_for_bootloader(*ctx, clk, c.known, c.timeout_ms);
    ASSERT_TRUE(r.ok()) << c.name;
    const std::string found = r->has_value() ? usb::device_key((*r)->bus, (*r)->address) : "none";
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(clk.now(), nanoseconds(c.at)) << c.name;
    EXPECT_EQ(b.open_handles_total(), 0) << c.name;
  }
}

// Looks land off the 300 ms grid when listing the bus takes time; the 1.5 s
// rule is about elapsed time, not the number of looks.
TEST_F(WaitTest, KnownBootloaderAcceptedStrictlyAfterOnePointFiveSeconds) {
  struct Case {
    nanoseconds listing_delay;  // extra time taken by the first listing
    nanoseconds accepted_at;
  };
  const Case cases[] = {
      {milliseconds(200), milliseconds(1500)},                                    // exactly 1.5 s: accepted
      {milliseconds(200) - nanoseconds(1), milliseconds(1800) - nanoseconds(1)},  // 1.499999999 s: not yet
  };
  for (const auto& c : cases) {
    tv::VirtualClock clk;
    sim::Bus b(clk, 20);
    b.attach_at(20, 7, std::make_shared<sim::BootDevice>());
    bool first = true;
    // Only the first sleep adds the delay. With 200 ms the looks fall at 600, 900, 1200 and 1500,
    // and the last is accepted; one nanosecond less makes that look too early, so the next one,
    // 300 ms later, takes it.
    clk.set_on_sleep([&](nanoseconds, nanoseconds) {
      if (first) {
        first = false;
        clk.advance(c.listing_delay);
      }
    });
    usb::Context* ctx = nullptr;
    b.shared_context(ctx);
    auto r = usb::wait_for_bootloader(*ctx, clk, {"20:7"}, 9000);
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ(clk.now(), c.accepted_at);
  }
}

// The newcomer gets address 2, which is not the known key, so the 1.5 s rule does not hold it
// back. It arrives at 800, between the looks at 700 and 1000.
TEST_F(WaitTest, BootloaderArrivingLaterIsTakenAtTheNextLook) {
  auto old = bus.attach(std::make_shared<sim::Controller>());
  bus.unplug(old);
  bus.attach_after(milliseconds(800), std::make_shared<sim::BootDevice>());
  auto o = wait({usb::device_key(old.bus, old.address)}, 9000);
  ASSERT_TRUE(o.result.ok());
  EXPECT_EQ(key_of(o), "20:2");
  EXPECT_EQ(o.elapsed, milliseconds(1000));
}

TEST_F(WaitTest, KnownBootloaderThatLeavesIsStillReturnedAtTheDeadline) {
  auto at = bus.attach_at(20, 7, std::make_shared<sim::BootDevice>());
  // The hook runs after the slept time has passed and before the look, so the device is seen at
  // 400 and gone by 700. The wait has to remember it from that first look to return it at 2200.
  clock.set_on_sleep([&](nanoseconds now, nanoseconds) {
    if (now >= milliseconds(700)) bus.unplug(at);
  });
  auto o = wait({"20:7"}, 2000);
  ASSERT_TRUE(o.result.ok());
  EXPECT_EQ(key_of(o), "20:7");
  EXPECT_EQ(o.elapsed, milliseconds(2200));
}

// Two looks succeed with nothing found, then the third fails. The error is returned at that look
// instead of being retried until the 9000 ms deadline.
TEST_F(WaitTest, ListingFailureEndsTheWait) {
  clock.set_on_sleep([&](nanoseconds now, nanoseconds) {
    if (now >= milliseconds(1000)) bus.fail_device_list(LIBUSB_ERROR_NO_MEM);
  });
  auto o = wait({}, 9000);
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(o.result.error(), "Insufficient memory");
  EXPECT_EQ(o.elapsed, milliseconds(1000));
}

// UINT64_MAX milliseconds does not fit in a 64-bit nanosecond count, so a plain conversion could
// wrap into a deadline already past. The device arrives at 5000, and the next look is at 400 + 16
// * 300 = 5200.
TEST_F(WaitTest, HugeTimeoutDoesNotOverflow) {
  bus.attach_after(milliseconds(5000), std::make_shared<sim::BootDevice>());
  auto o = wait({}, UINT64_MAX);
  ASSERT_TRUE(o.result.ok());
  EXPECT_NE(key_of(o), "none");
  EXPECT_EQ(o.elapsed, milliseconds(5200));
}

TEST_F(WaitTest, ControllerResetBringsUpTheBootloaderAtANewAddress) {
  sim::ControllerConfig cfg;
  cfg.boot_delay = milliseconds(1200);
  auto at = bus.attach(std::make_shared<sim::Controller>(cfg));
  usb::Context* ctx = nullptr;
  // The link lives in its own scope so that it is destroyed before the wait starts.
  bus.shared_context(ctx);
  {
    auto link = usb::Link::open_filtered(*ctx, at.bus, at.address, usb::TargetKind::Sdk);
    ASSERT_TRUE(link.ok());
    std::vector<std::uint8_t> req(256, 0);
    req[0] = 0xAA;
    ASSERT_TRUE(link->set_report(usb::kReportFeature, req).ok());
    auto ack = link->get_report(usb::kReportFeature, 256);
    ASSERT_TRUE(ack.ok());
    EXPECT_EQ(ack->at(0), 0x55);
    // The controller has left by the time the acknowledgement is read, so its old key in the known
    // list matches nothing on the bus.
    EXPECT_FALSE(bus.present(at));
  }
  auto o = wait({usb::device_key(at.bus, at.address)}, 9000);
  ASSERT_TRUE(o.result.ok());
  ASSERT_TRUE(o.result->has_value());
  EXPECT_EQ((*o.result)->address, at.address + 1);
  EXPECT_EQ((*o.result)->product, "Unnamed Device");
  // The bootloader appears after 1200 ms and is taken at the 1300 look. Were it treated as known,
  // it would be held until 1600.
  EXPECT_EQ(o.elapsed, milliseconds(1300));
}

// Only a bootloader in the named socket counts, whatever appears elsewhere
// first; the looks keep the 400 ms / 300 ms rhythm.
TEST_F(WaitTest, ByPortTakesOnlyTheBootloaderInThatSocket) {
  usb::Context* ctx = nullptr;
  bus.shared_context(ctx);
  EXPECT_EQ(usb::port_path(20, {}), "20");
  EXPECT_EQ(usb::port_path(20, {2, 3}), "20-2.3");

  bus.attach_on({4}, std::make_shared<sim::BootDevice>());     // another unit's, already there
  bus.attach_on({2, 1}, std::make_shared<sim::BootDevice>());  // a neighbour on the same hub
  auto controller = std::make_shared<sim::Controller>();
  const auto at = bus.attach_on({2, 3}, controller);
  EXPECT_EQ(bus.ports_of(at), (std::vector<std::uint8_t>{2, 3}));
  bus.unplug(at);
  bus.attach_after(milliseconds(100), std::make_shared<sim::BootDevice>());  // a free port, not 2.3
  clock.set_on_sleep([&](nanoseconds now, nanoseconds) {
    // The count of three holds once the delayed device has arrived and before the wanted one is
    // plugged in, so the hook attaches to socket 2.3 only once.
    if (now >= milliseconds(1000) && bus.devices().size() == 3)
      bus.attach_on({2, 3}, std::make_shared<sim::BootDevice>());
  });
  const auto start = clock.now();
  auto r = usb::wait_for_bootloader_at(*ctx, clock, "20-2.3", 9000);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(usb::port_path(**r), "20-2.3");
  EXPECT_EQ(clock.now() - start, milliseconds(1000));  // looks at 400, 700 (other ports only), 1000
  clock.set_on_sleep({});

  const auto none_start = clock.now();
  auto none = usb::wait_for_bootloader_at(*ctx, clock, "20-7", 2000);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(clock.now() - none_start, milliseconds(2200));
}

// Another unit's sleeps on a shared virtual clock may pass while this wait
// lists the bus; the deadline is judged by when the look began, so a look that
// started in time is followed by another one.
TEST_F(WaitTest, ByPortDeadlineCountsFromTheStartOfTheLook) {
  // Jumps the clock by 10 s the first time one of its strings is read, which makes a single look
  // outlast the whole 9000 ms timeout.
  struct SlowToDescribe : sim::PlainDevice {
    explicit SlowToDescribe(tv::VirtualClock& c) : PlainDevice(0x1234, 0x5678, {"Other", "", ""}), clock(c) {}
    std::string string_descriptor(std::uint8_t index) const override {
      if (!advanced) {
        advanced = true;
        clock.advance(milliseconds(10000));
      }
      return PlainDevice::string_descriptor(index);
    }
    tv::VirtualClock& clock;
    // Mutable because the overridden method is const; the flag keeps later string reads from
    // moving the clock again.
    mutable bool advanced = false;
  };
  usb::Context* ctx = nullptr;
  bus.shared_context(ctx);
  bus.attach_on({1}, std::make_shared<SlowToDescribe>(clock));
  bool plugged = false;
  clock.set_on_sleep([&](nanoseconds, nanoseconds) {
    // The exchange returns the old value: false on the first sleep, which returns early, and true
    // on the second, which plugs in the bootloader. The first look starts at 400 and ends at 10400
    // or later, so a deadline judged at its end would stop the wait before that second sleep.
    if (!std::exchange(plugged, true)) return;  // not before the first look
    bus.attach_on({3}, std::make_shared<sim::BootDevice>());
  });
  auto r = usb::wait_for_bootloader_at(*ctx, clock, "20-3", 9000);
  clock.set_on_sleep({});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->has_value());
}

}  // namespace
