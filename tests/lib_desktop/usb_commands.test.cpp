/*
 * Runs the USB commands against a simulated bus and checks their results, the exact setup packets
 * sent and what is left open afterwards. One-shot commands take a bus and address, open the
 * device, do their transfer and close again. The connected commands share a UsbState: a request
 * fills its device, sends and receives use it, and a disconnect or a failed probe during a new
 * request empties it. The wait for a boot device is checked for its match and its time limit. Time
 * is virtual, so time-outs cost no real waiting and can be measured exactly.
 */
#include "lib_desktop/usb_commands.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

#include <future>
#include <stdexcept>

#include "lib_desktop/json_usb.hpp"
#include "sim/boot_device.hpp"
#include "sim/bus.hpp"
#include "sim/controller.hpp"

namespace {

using app_lib::UsbState;

// Puts one controller on bus 1 and records each transfer in sent. Being attached first, the
// controller has address 1 and a device a test adds next gets address 2. The teardown applies to
// each test, so a leaked handle, claim or context fails it whatever it was testing.
class UsbCommandsTest : public ::testing::Test {
 protected:
  UsbCommandsTest() {
    controller = bus.attach(std::make_shared<sim::Controller>());
    bus.add_observer([this](const sim::TransferEvent& ev, const sim::Transfer&) { sent.push_back(ev); });
  }
  void TearDown() override {
    // The held device owns an open handle and a live context, so it must go before the counters
    // are read or a test that ends connected would fail.
    state.device.reset();
    EXPECT_EQ(bus.open_handles_total(), 0);
    EXPECT_EQ(bus.claimed_interfaces_total(), 0);
    // Catches a wrong closing order, which the totals above can't show: the interface must be
    // released before its handle is closed.
    EXPECT_EQ(bus.closed_while_claimed(), 0);
    EXPECT_EQ(bus.contexts_ended_with_open_handles(), 0);
    EXPECT_EQ(bus.live_contexts(), 0);
  }
  // A one-shot command leaves nothing open, on every path.
  void expect_nothing_open() {
    EXPECT_EQ(bus.open_handles_total(), 0);
    EXPECT_EQ(bus.claimed_interfaces_total(), 0);
  }

  // The order of these members matters: the bus is built on the clock and env on both, and state
  // comes after the bus so that a device still held is destroyed while the bus exists.
  tv::VirtualClock clock;
  sim::Bus bus{clock, 1};
  app_lib::Env env{bus, clock, nullptr};
  UsbState state;
  sim::DeviceRef controller;
  std::vector<sim::TransferEvent> sent;
};

TEST(ReportType, ExactWordsOnly) {
  // A 0 in this table marks a word that must be refused; it is not a report type. Capitals and a
  // trailing space are enough for refusal, as nothing is trimmed or folded.
  const std::pair<const char*, int> cases[] = {{"input", 1},    {"output", 2}, {"feature", 3}, {"Feature", 0},
                                               {"feature ", 0}, {"", 0},       {"Input", 0}};
  for (const auto& [word, type] : cases) {
    auto r = app_lib::report_type(word);
    if (type == 0) {
      ASSERT_FALSE(r.ok()) << word;
      EXPECT_EQ(r.error(), std::string("report type không hợp lệ: ") + word);
    } else {
      ASSERT_TRUE(r.ok()) << word;
      EXPECT_EQ(*r, type);
    }
  }
}

TEST_F(UsbCommandsTest, ListDevicesAndItsFailure) {
  // This device must not show up: the list keeps its size of 1, so listing filters by family.
  bus.attach(std::make_shared<sim::PlainDevice>(0x1234, 0x5678));
  auto list = app_lib::list_devices(env);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(app_lib::encode(list->front()).dump(),
            R"({"bus":1,"address":1,"vendor_id":34952,"product_id":1,"manufacturer":"Klemora",)"
            R"("product":"DSP Controller","serial":"KL-000001","interfaces":[{"number":0,"class":3,"subclass":0,)"
            R"("protocol":0,"endpoints":0}],"hid_interface":0,"hid_control_only":true})");
  // Makes a single listing fail, and the library's own error text must come through without a
  // prefix.
  bus.fail_device_list(LIBUSB_ERROR_IO, 1);
  auto failed = app_lib::list_devices(env);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Input/Output Error");
  usb::UsbDev none;
  // A device without a HID interface encodes the field as null, so it can't be mistaken for
  // interface 0.
  EXPECT_EQ(app_lib::encode(none)["hid_interface"], nullptr);
  expect_nothing_open();
}

// The length is forced into 1 to 4096 rather than refused: 0 asks for 1 byte and 10000 asks for
// 4096.
TEST_F(UsbCommandsTest, GetReportClampsTheLength) {
  const std::pair<std::uint64_t, std::uint16_t> cases[] = {{0, 1}, {64, 64}, {4096, 4096}, {10000, 4096}};
  for (const auto& [len, asked] : cases) {
    sent.clear();
    auto r = app_lib::get_report(env, 1, controller.address, "feature", len);
    ASSERT_TRUE(r.ok()) << len;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].setup.w_length, asked) << len;
    // The high byte of wValue is the report type, 3 for feature, and the low byte is the report
    // id, 0 for one-shot commands.
    EXPECT_EQ(sent[0].setup.w_value, 0x0300);
    EXPECT_EQ(r->size(), asked);
  }
  expect_nothing_open();
}

// Pins the order of the checks: the device is looked up and opened first, and only then is the
// kind word examined. That order decides which error a caller sees when both are wrong.
TEST_F(UsbCommandsTest, BadKindWordIsReportedAfterTheDeviceWasOpened) {
  const auto opens = bus.open_count(controller);
  auto r = app_lib::get_report(env, 1, controller.address, "Input", 8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "report type không hợp lệ: Input");
  EXPECT_EQ(bus.open_count(controller), opens + 2);  // described, then opened for the link
  EXPECT_TRUE(sent.empty());

  // A device error wins over the bad word.
  auto missing = app_lib::get_report(env, 1, 77, "Input", 8);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "không tìm thấy thiết bị tại bus 1 address 77");
  expect_nothing_open();
}

// The length sent is the larger of the data and pad_to, with pad_to cut to 4096 and at least one
// byte sent. So 3 bytes padded to 64 send 64, while 10 bytes padded to 4 still send 10. Data that
// is itself over 4096 is refused, not cut.
TEST_F(UsbCommandsTest, SendReportPadsAndLimits) {
  struct Case {
    std::size_t n;
    std::uint64_t pad_to;
    std::size_t sent_len;
  };
  const Case cases[] = {{3, 64, 64}, {3, 0, 3}, {0, 0, 1}, {3, 10000, 4096}, {4096, 0, 4096}, {10, 4, 10}};
  for (const auto& c : cases) {
    sent.clear();
    std::vector<std::uint8_t> data(c.n);
    // Counting from 1 keeps the first data bytes non-zero, so in the short cases they can be told
    // from the zero padding that follows.
    for (std::size_t i = 0; i < c.n; ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    auto r = app_lib::send_report(env, 1, controller.address, "output", data, c.pad_to);
    ASSERT_TRUE(r.ok()) << c.n << "/" << c.pad_to;
    EXPECT_EQ(*r, c.sent_len);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].setup.w_value, 0x0200);
    std::vector<std::uint8_t> expect(c.sent_len, 0);
    std::copy(data.begin(), data.end(), expect.begin());
    EXPECT_EQ(sent[0].out, expect) << c.n << "/" << c.pad_to;
  }

  sent.clear();
  auto big = app_lib::send_report(env, 1, controller.address, "output", std::vector<std::uint8_t>(5000), 0);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "payload 5000 byte vượt quá 4096");
  auto bad = app_lib::send_report(env, 1, controller.address, "out", {1}, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "report type không hợp lệ: out");
  // Covers both refusals above: neither the oversized payload nor the bad word may reach the wire.
  EXPECT_TRUE(sent.empty());
  expect_nothing_open();
}

// Fails one transfer in each of three one-shot commands, keyed by transfer number, and checks that
// the error comes back unchanged and the device is closed.
TEST_F(UsbCommandsTest, OneShotFailuresCloseEverything) {
  bus.update_faults(controller, [](sim::DeviceFaults& f) {
    f.fail_transfer = {{1, LIBUSB_ERROR_TIMEOUT}, {2, LIBUSB_ERROR_PIPE}, {3, LIBUSB_ERROR_NO_DEVICE}};
  });
  auto a = app_lib::get_report(env, 1, controller.address, "input", 64);
  auto b = app_lib::send_report(env, 1, controller.address, "feature", {1, 2}, 0);
  auto c = app_lib::read_report_descriptor(env, 1, controller.address);
  ASSERT_FALSE(a.ok() || b.ok() || c.ok());
  EXPECT_EQ(a.error(), "Operation timed out");
  EXPECT_EQ(b.error(), "Pipe error");
  EXPECT_EQ(c.error(), "No such device (it may have been disconnected)");
  // Only the timed-out read uses up time, its full 2000 ms; the pipe and disconnect errors return
  // at once.
  EXPECT_EQ(clock.now(), std::chrono::milliseconds(2000));
  expect_nothing_open();

  // The fourth transfer has no fault listed, so this call succeeds and shows that the earlier
  // failures left nothing that blocks a new open.
  auto d = app_lib::read_report_descriptor(env, 1, controller.address);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, sim::Controller::default_report_descriptor());
  expect_nothing_open();
}

// Follows one connection from a search without a match through holding, unplugging and
// disconnecting. The handle, claim and context counts are checked along the way because the
// connection must own exactly one of each while held.
TEST_F(UsbCommandsTest, ConnectedDeviceLifecycle) {
  // Nothing matches: false, and nothing kept.
  auto none = app_lib::hid_request_device(env, state, 0x8888, 0x0002);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_FALSE(state.device.has_value());
  EXPECT_EQ(bus.live_contexts(), 0);

  auto held = app_lib::hid_request_device(env, state, 0x8888, 0x0001);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(*held);
  EXPECT_EQ(bus.open_handles(controller), 1);
  EXPECT_EQ(bus.claimed_interfaces(controller), 1);
  EXPECT_EQ(bus.live_contexts(), 1);
  EXPECT_TRUE(sent.empty());  // opening sends nothing

  // Held and alive: true at once, even for other ids, without opening anything.
  const auto opens = bus.open_count(controller);
  // The ids are not compared while a live device is held. A caller that wants another device has
  // to disconnect first, or it goes on talking to the old one.
  auto again = app_lib::hid_request_device(env, state, 0x1111, 0x2222);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
  EXPECT_EQ(bus.open_count(controller), opens);
  // The one transfer is the liveness probe: a 9-byte read of feature report 0, with 0xA1 meaning
  // device to host, class request, interface.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].setup.bm_request_type, 0xA1);
  EXPECT_EQ(sent[0].setup.w_value, 0x0300);
  EXPECT_EQ(sent[0].setup.w_length, 9);
  EXPECT_TRUE(app_lib::hid_check_device(state));

  // Unplugged: dead but still held until a clearing command.
  bus.unplug(controller);
  EXPECT_FALSE(app_lib::hid_check_device(state));
  // The check only reports. Neither it nor the failed transfers below may drop the device, so the
  // caller sees the disconnect error rather than "Device not opened".
  EXPECT_TRUE(state.device.has_value());
  auto s = app_lib::hid_send_report(state, 0, {1});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "No such device (it may have been disconnected)");
  auto f = app_lib::hid_receive_feature_report(state, 0, 8);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "No such device (it may have been disconnected)");
  EXPECT_TRUE(state.device.has_value());
  EXPECT_EQ(bus.open_handles(controller), 1);

  app_lib::hid_disconnect_device(state);
  EXPECT_FALSE(state.device.has_value());
  EXPECT_EQ(bus.open_handles(controller), 0);
  EXPECT_EQ(bus.live_contexts(), 0);
  app_lib::hid_disconnect_device(state);  // nothing held: fine all the same
  EXPECT_FALSE(app_lib::hid_check_device(state));
}

// A request is also a clearing command: when the probe fails it drops the held device and searches
// from the start. With the controller gone the search finds nothing, which is a false result and
// not an error.
TEST_F(UsbCommandsTest, RequestAfterUnplugClearsAndSearchesAgain) {
  ASSERT_TRUE(*app_lib::hid_request_device(env, state, 0x8888, 0x0001));
  bus.unplug(controller);
  auto r = app_lib::hid_request_device(env, state, 0x8888, 0x0001);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_FALSE(state.device.has_value());
  EXPECT_EQ(bus.open_handles(controller), 0);
  auto s = app_lib::hid_send_report(state, 0, {1});
  ASSERT_FALSE(s.ok());
  // This message means nothing is held, unlike the disconnect error a dead but held device gives.
  EXPECT_EQ(s.error(), "Device not opened");
  auto g = app_lib::hid_receive_feature_report(state, 0, 8);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error(), "Device not opened");

  // A failed probe on a device that is still there: closed, then found and opened again.
  auto back = bus.attach(std::make_shared<sim::Controller>());
  ASSERT_TRUE(*app_lib::hid_request_device(env, state, 0x8888, 0x0001));
  // Opening sends nothing, so this device's first transfer is the probe of the next request.
  bus.update_faults(back, [](sim::DeviceFaults& f) { f.fail_transfer[1] = LIBUSB_ERROR_TIMEOUT; });
  const auto before = clock.now();
  ASSERT_TRUE(*app_lib::hid_request_device(env, state, 0x8888, 0x0001));
  EXPECT_EQ(clock.now() - before, std::chrono::milliseconds(500));  // the probe's own time-out
  // One open for each of the two connections. The single handle and context that remain show that
  // the first was closed before it was replaced.
  EXPECT_EQ(bus.open_count(back), 2u);
  EXPECT_EQ(bus.open_handles(back), 1);
  EXPECT_EQ(bus.live_contexts(), 1);
}

// Goes through the points where a request can fail: opening the match, listing the devices and
// reading a descriptor. Only the open failure gets a prefix; the other two pass the library's text
// on.
TEST_F(UsbCommandsTest, RequestFailuresLeaveTheStateEmpty) {
  auto refused = bus.attach(std::make_shared<sim::PlainDevice>(0x1234, 0x0001));
  bus.update_faults(refused, [](sim::DeviceFaults& f) { f.open_error = LIBUSB_ERROR_ACCESS; });
  auto r = app_lib::hid_request_device(env, state, 0x1234, 0x0001);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to open device: Access denied (insufficient permissions)");

  bus.fail_device_list(LIBUSB_ERROR_NO_MEM, 1);
  r = app_lib::hid_request_device(env, state, 0x8888, 0x0001);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Insufficient memory");

  // An unreadable descriptor anywhere in the walk stops it, even before the match.
  bus.update_faults(controller, [](sim::DeviceFaults& f) { f.descriptor_error = LIBUSB_ERROR_IO; });
  r = app_lib::hid_request_device(env, state, 0x1234, 0x0001);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Input/Output Error");
  EXPECT_FALSE(state.device.has_value());
  EXPECT_EQ(bus.live_contexts(), 0);

  // Outside the family is fine here; a failed claim does not stop the connection.
  bus.update_faults(controller, [](sim::DeviceFaults& f) { f = {}; });
  auto other = bus.attach(std::make_shared<sim::PlainDevice>(0x1234, 0x0002));
  r = app_lib::hid_request_device(env, state, 0x1234, 0x0002);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(bus.open_handles(other), 1);
  // The device is held without a claim, so code working on a connection can't take a claimed
  // interface for granted.
  EXPECT_EQ(bus.claimed_interfaces(other), 0);
}

// The report id travels only in the low byte of wValue: type 2 with id 5 gives 0x0205. The payload
// must go out exactly as given, with no id byte put in front.
TEST_F(UsbCommandsTest, ConnectedTransfersUseReportIdInValueOnly) {
  ASSERT_TRUE(*app_lib::hid_request_device(env, state, 0x8888, 0x0001));
  sent.clear();
  const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(app_lib::hid_send_report(state, 5, data).ok());
  // The device answers with 10 of the 64 bytes asked for, and the result must be cut to those 10
  // rather than padded with zeros.
  bus.update_faults(controller, [](sim::DeviceFaults& f) { f.short_in = 10; });
  auto got = app_lib::hid_receive_feature_report(state, 1, 64);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 10u);
  ASSERT_EQ(sent.size(), 2u);
  // 0x21 is host to device, class request, interface, and the request 0x09 is SET_REPORT.
  EXPECT_EQ(sent[0].setup.bm_request_type, 0x21);
  EXPECT_EQ(sent[0].setup.b_request, 0x09);
  EXPECT_EQ(sent[0].setup.w_value, 0x0205);
  EXPECT_EQ(sent[0].setup.w_index, 0);
  EXPECT_EQ(sent[0].out, data);
  EXPECT_EQ(sent[1].setup.bm_request_type, 0xA1);
  EXPECT_EQ(sent[1].setup.w_value, 0x0301);
  EXPECT_EQ(sent[1].setup.w_length, 64);

  // Beyond the 16-bit wLength: refused before anything is sent; the device stays held.
  sent.clear();
  // 65536 is one more than wLength can hold and would wrap to 0 if it were narrowed, so the size
  // has to be checked before the conversion.
  auto s = app_lib::hid_send_report(state, 0, std::vector<std::uint8_t>(65536));
  auto g = app_lib::hid_receive_feature_report(state, 0, 65536);
  ASSERT_FALSE(s.ok() || g.ok());
  EXPECT_EQ(s.error(), "yêu cầu 65536 byte vượt quá giới hạn 65535 byte của một control transfer");
  EXPECT_EQ(g.error(), "yêu cầu 65536 byte vượt quá giới hạn 65535 byte của một control transfer");
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(state.device.has_value());
  // Zero lies within the limit and is accepted, which also shows the held device still works after
  // the refusals.
  EXPECT_TRUE(app_lib::hid_receive_feature_report(state, 0, 0).ok());
}

// Checks from inside each transfer that the state's mutex is taken, so that no other command can
// clear or replace the device while it is in use.
TEST_F(UsbCommandsTest, StateLockIsHeldDuringTheTransfer) {
  ASSERT_TRUE(*app_lib::hid_request_device(env, state, 0x8888, 0x0001));
  std::vector<bool> lock_free_during;
  bus.add_hook([&](const sim::TransferEvent&) -> std::optional<sim::Transfer> {
    // The attempt has to come from another thread, as trying an ordinary mutex its own thread
    // already holds is undefined. Waiting for the answer here keeps the transfer in progress while
    // the lock is tried.
    auto other = std::async(std::launch::async, [&] {
      bool got = state.mu.try_lock();
      if (got) state.mu.unlock();
      return got;
    });
    lock_free_during.push_back(other.get());
    return std::nullopt;
  });
  ASSERT_TRUE(app_lib::hid_send_report(state, 0, {1}).ok());
  ASSERT_TRUE(app_lib::hid_receive_feature_report(state, 0, 4).ok());
  EXPECT_TRUE(app_lib::hid_check_device(state));
  EXPECT_TRUE(*app_lib::hid_request_device(env, state, 0x8888, 0x0001));
  // Four entries, one for each call above, since the check and the repeated request each send a
  // probe.
  EXPECT_EQ(lock_free_during, std::vector<bool>(4, false));
}

TEST_F(UsbCommandsTest, WaitForBootIgnoresTheVendorId) {
  bus.attach(std::make_shared<sim::BootDevice>());
  // 4660 is 0x1234, which is not the boot device's vendor id, yet the device is found just as when
  // no vendor is given.
  for (std::optional<std::uint16_t> vendor : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{4660}}) {
    auto r = app_lib::wait_for_boot(env, {}, 1000, vendor);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->address, 2);
  }
}

// The limit is inclusive: 600000 ms runs to its end, while 600001 is refused before any sleep or
// transfer.
TEST_F(UsbCommandsTest, WaitForBootRefusesATimeoutAboveTenMinutes) {
  // Old code waited without end here; the hook turns that into a failure.
  clock.set_on_sleep([](tv::Duration now, tv::Duration) {
    // Throwing from the sleep hook is the way out of a loop that never ends. Only the last case
    // sleeps, for about ten minutes of virtual time, so a correct run stays under the eleven.
    if (now > std::chrono::minutes(11)) throw std::runtime_error("still waiting after 11 minutes");
  });
  struct Case {
    std::uint64_t timeout_ms;
    const char* error;  // null: the wait runs to its deadline and finds nothing
  } cases[] = {
      {UINT64_MAX, "timeoutMs 18446744073709551615 vượt quá giới hạn 600000 ms (10 phút)"},
      {600001, "timeoutMs 600001 vượt quá giới hạn 600000 ms (10 phút)"},
      {600000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_ms);
    const auto slept_before = clock.total_slept();
    const auto transfers_before = sent.size();
    auto r = app_lib::wait_for_boot(env, {}, c.timeout_ms);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(clock.total_slept(), slept_before);
      EXPECT_EQ(sent.size(), transfers_before);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_FALSE(r->has_value());
      // A lower bound only, because a wait that sleeps in steps may pass its deadline by part of a
      // step.
      EXPECT_GE(clock.total_slept() - slept_before, std::chrono::milliseconds(600000));
    }
  }
}

}  // namespace
