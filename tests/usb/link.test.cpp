/*
 * Opens links to devices on a simulated bus and checks the whole life of a link: finding the
 * device by bus and address, checking its kind, opening, claiming, sending control transfers and
 * letting go. An observer on the bus records the transfers, so tests can compare the setup fields
 * sent or show that nothing was sent. Faults set on a device or on the bus make single steps fail,
 * and the tests compare the exact error text. A virtual clock lets timeouts pass without waiting.
 * The fixture then checks that handles and claims were given back in the right order.
 */
#include <gtest/gtest.h>
#include <libusb.h>

#include "sim/boot_device.hpp"
#include "sim/bus.hpp"
#include "sim/controller.hpp"
#include "usb/usb.hpp"

namespace {

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() {
    usb::Context* c = nullptr;
    bus.shared_context(c);
    ctx = c;
    // Opening a link adds nothing to seen, although it reads the device's strings, so the counts
    // below start at the first request made on the link.
    bus.add_observer([this](const sim::TransferEvent& ev, const sim::Transfer& r) {
      seen.push_back(ev);
      results.push_back(r);
    });
  }
  // Whatever happened, no handle stays open and no interface claimed.
  void TearDown() override {
    EXPECT_EQ(bus.open_handles_total(), 0);
    EXPECT_EQ(bus.claimed_interfaces_total(), 0);
    // The two counts above would also be 0 if a handle were closed before its interface was
    // released; this one catches the wrong order.
    EXPECT_EQ(bus.closed_while_claimed(), 0);
  }
  tv::Result<usb::Link> open(sim::DeviceRef at, usb::TargetKind kind) {
    return usb::Link::open_filtered(*ctx, at.bus, at.address, kind);
  }

  tv::VirtualClock clock;
  sim::Bus bus{clock, 20};
  usb::Context* ctx = nullptr;
  std::vector<sim::TransferEvent> seen;
  std::vector<sim::Transfer> results;
};

TEST_F(LinkTest, OpensClaimsAndReleasesBeforeClosing) {
  auto at = bus.attach(std::make_shared<sim::Controller>());
  {
    auto link = open(at, usb::TargetKind::Sdk);
    ASSERT_TRUE(link.ok()) << link.error();
    // describe opened and closed once; the link holds the second open.
    EXPECT_EQ(bus.open_count(at), 2u);
    EXPECT_EQ(bus.open_handles(at), 1);
    EXPECT_EQ(bus.claimed_interfaces(at), 1);

    // Moving hands the handle over without opening or closing: the count stays 1 with two Link
    // objects alive, and only one of them closes it at the end of the block.
    usb::Link moved = std::move(*link);
    EXPECT_EQ(bus.open_handles(at), 1);
  }
  EXPECT_EQ(bus.open_handles(at), 0);
}

TEST_F(LinkTest, OpenFailures) {
  // The first device attached gets address 1, which is the address in the "bus 21" text below.
  auto controller = bus.attach(std::make_shared<sim::Controller>());
  auto boot = bus.attach(std::make_shared<sim::BootDevice>());
  auto nameless = bus.attach(std::make_shared<sim::PlainDevice>(0x1234, 0x00AB));
  auto refused = bus.attach(std::make_shared<sim::Controller>());
  bus.update_faults(refused, [](sim::DeviceFaults& f) { f.open_error = LIBUSB_ERROR_ACCESS; });
  auto null_open = bus.attach(std::make_shared<sim::Controller>());
  bus.update_faults(null_open, [](sim::DeviceFaults& f) { f.open_without_handle = true; });
  auto unreadable = bus.attach(std::make_shared<sim::Controller>());
  bus.update_faults(unreadable, [](sim::DeviceFaults& f) { f.descriptor_error = LIBUSB_ERROR_IO; });

  struct Case {
    sim::DeviceRef at;
    usb::TargetKind kind;
    std::string error;
  };
  // The rows fail at different stages. Bus 21 with a valid address shows that both numbers must
  // match. A wrong kind is reported with the product name, or a placeholder if there is none, and
  // ids as four upper-case hex digits. A handle missing after a successful open is treated as a
  // vanished device. An unreadable descriptor fails even for Any, which accepts every kind.
  const Case cases[] = {
      {{20, 99}, usb::TargetKind::Any, "không tìm thấy thiết bị tại bus 20 address 99"},
      {{21, controller.address}, usb::TargetKind::Any, "không tìm thấy thiết bị tại bus 21 address 1"},
      {boot, usb::TargetKind::Sdk,
       "sai loại thiết bị: Unnamed Device 0000:2244 (cần Sdk). SDK = 8888:*, Boot = 0000:2244."},
      {controller, usb::TargetKind::Boot,
       "sai loại thiết bị: DSP Controller 8888:0001 (cần Boot). SDK = 8888:*, Boot = 0000:2244."},
      {nameless, usb::TargetKind::Sdk,
       "sai loại thiết bị: (không tên) 1234:00AB (cần Sdk). SDK = 8888:*, Boot = 0000:2244."},
      {refused, usb::TargetKind::Sdk, "mở thiết bị lỗi: Access denied (insufficient permissions)"},
      {null_open, usb::TargetKind::Sdk, "mở thiết bị lỗi: No such device (it may have been disconnected)"},
      {unreadable, usb::TargetKind::Any, "không đọc được descriptor"},
  };
  for (const auto& c : cases) {
    auto link = open(c.at, c.kind);
    ASSERT_FALSE(link.ok()) << c.error;
    EXPECT_EQ(link.error(), c.error);
  }
  // Armed for one call after the loop, so it hits only the open below. The error is the plain
  // libusb text, without a prefix.
  bus.fail_device_list(LIBUSB_ERROR_NO_MEM, 1);
  auto link = open(controller, usb::TargetKind::Any);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error(), "Insufficient memory");
  EXPECT_TRUE(seen.empty());
}

TEST_F(LinkTest, AnyOpensForeignDevices) {
  auto foreign = bus.attach(std::make_shared<sim::PlainDevice>(0x046D, 0xC52B));
  auto link = open(foreign, usb::TargetKind::Any);
  ASSERT_TRUE(link.ok()) << link.error();
  // Without a HID interface, the number falls back to 0.
  EXPECT_EQ(link->iface(), 0);
  // Nothing to claim on a device without interfaces: the link is returned anyway.
  EXPECT_EQ(bus.claimed_interfaces(foreign), 0);
}

// The claim, by what holds the HID interface and whether the system lets
// libusb detach kernel drivers (Linux) or keeps them (macOS: unsupported).
struct ClaimCase {
  const char* name;
  std::string driver;     // bound to interface 0 before the link opens
  // Also decides how a busy claim is treated: with 0 it makes opening fail, with "not supported"
  // the link is returned unclaimed.
  int auto_detach_error;  // 0: detaching is supported
  int detach_error;
  int claim_error;
  std::string error;        // empty: the link opens
  std::string driver_open;  // what holds interface 0 while the link is open
  int claimed_open;
};

void PrintTo(const ClaimCase& c, std::ostream* os) {
  *os << c.name;
}

// Joins the fixture's bus and its closing checks with the table of cases.
class LinkClaim : public LinkTest, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(LinkClaim, DetachesWhereItCanAndReportsABusyInterface) {
  const ClaimCase& c = GetParam();
  auto at = bus.attach(std::make_shared<sim::Controller>());
  // Bound before the link opens, as a kernel driver would already hold the interface when the tool
  // starts.
  if (!c.driver.empty()) bus.bind_driver(at, 0, c.driver);
  bus.update_faults(at, [&](sim::DeviceFaults& f) {
    f.auto_detach_error = c.auto_detach_error;
    f.detach_error = c.detach_error;
    f.claim_error = c.claim_error;
  });
  {
    // Opened in an inner block so that the link is destroyed before the driver is checked again
    // below.
    auto link = open(at, usb::TargetKind::Sdk);
    if (!c.error.empty()) {
      ASSERT_FALSE(link.ok());
      EXPECT_EQ(link.error(), c.error);
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_TRUE(link.ok()) << link.error();
      // An empty name means the driver was detached; where detaching is unsupported, "usbhid"
      // still holds the interface while the link is in use.
      EXPECT_EQ(bus.driver(at, 0), c.driver_open);
      EXPECT_EQ(bus.claimed_interfaces(at), c.claimed_open);
      // Runs in the unclaimed cases as well: the request goes over endpoint 0, so a link with
      // claimed_open 0 must still be able to read.
      EXPECT_TRUE(link->read_report_descriptor().ok());
    }
  }
  // Whatever happened, the driver holds its interface again once the link is gone.
  EXPECT_EQ(bus.driver(at, 0), c.driver);
}

// DetachRefused and DriverKeptWhereDetachIsUnsupported start with the same bound driver. In the
// first, detaching is supported but fails with busy, so opening fails. In the second, the claim
// fails but the link opens with 0 claims and the driver stays. The two busy claims without a
// driver differ in the same way.
INSTANTIATE_TEST_SUITE_P(
    Claims, LinkClaim,
    ::testing::Values(
        ClaimCase{"FreeInterface", "", 0, 0, 0, "", "", 1},
        ClaimCase{"DriverDetachedWhileOpen", "usbhid", 0, 0, 0, "", "", 1},
        ClaimCase{"DetachRefused", "usbhid", 0, LIBUSB_ERROR_BUSY, 0, "Resource busy", "", 0},
        ClaimCase{"HeldByAnotherProgram", "", 0, 0, LIBUSB_ERROR_BUSY, "Resource busy", "", 0},
        // Without detaching (macOS) the claim fails and the link still works over endpoint 0.
        ClaimCase{"DriverKeptWhereDetachIsUnsupported", "usbhid", LIBUSB_ERROR_NOT_SUPPORTED, 0, 0, "", "usbhid", 0},
        ClaimCase{"BusyWhereDetachIsUnsupported", "", LIBUSB_ERROR_NOT_SUPPORTED, 0, LIBUSB_ERROR_BUSY, "", "", 0},
        // Other claim failures change nothing: the link is returned.
        ClaimCase{"ClaimNotFound", "", 0, 0, LIBUSB_ERROR_NOT_FOUND, "", "", 0}),
    [](const ::testing::TestParamInfo<ClaimCase>& i) { return std::string(i.param.name); });

TEST_F(LinkTest, RequestsCarryTheHidInterfaceAndReportType) {
  sim::ControllerConfig cfg;
  // The HID interface has number 2 and comes after a vendor interface, so a link that took the
  // first interface or assumed 0 would send the wrong index.
  cfg.hid_interface = 2;
  cfg.vendor_interface_first = true;
  auto at = bus.attach(std::make_shared<sim::Controller>(cfg));
  auto link = open(at, usb::TargetKind::Sdk);
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->iface(), 2);
  const std::uint8_t req[] = {0xA5, 0x5A, 0xF8, 0x00, 0x16};
  ASSERT_EQ(*link->set_report(usb::kReportOutput, req), 5u);
  ASSERT_TRUE(link->get_report(usb::kReportInput, 256).ok());
  ASSERT_TRUE(link->read_report_descriptor().ok());

  ASSERT_EQ(seen.size(), 3u);
  // The high byte of w_value is the report type, 2 for output and 1 for input, or 0x22 for the
  // report descriptor; the low byte is 0. w_index is the interface number, 2. The lengths are the
  // 5 bytes sent, the 256 asked for, and the fixed 512 of a descriptor read.
  const sim::Setup expect[] = {{0x21, 0x09, 0x0200, 2, 5}, {0xA1, 0x01, 0x0100, 2, 256}, {0x81, 0x06, 0x2200, 2, 512}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].setup.bm_request_type, expect[i].bm_request_type) << i;
    EXPECT_EQ(seen[i].setup.b_request, expect[i].b_request) << i;
    EXPECT_EQ(seen[i].setup.w_value, expect[i].w_value) << i;
    EXPECT_EQ(seen[i].setup.w_index, expect[i].w_index) << i;
    EXPECT_EQ(seen[i].setup.w_length, expect[i].w_length) << i;
  }
  EXPECT_EQ(seen[0].out, std::vector<std::uint8_t>(std::begin(req), std::end(req)));
}

TEST_F(LinkTest, DeviceWithoutHidInterfaceUsesIndexZero) {
  // The only interface has number 3 but is not HID, so requests must carry index 0 and not 3.
  auto at = bus.attach(std::make_shared<sim::PlainDevice>(
      0x8888, 5, std::vector<std::string>{}, usb::ConfigDescriptor{{usb::Interface{{{3, 0xFF, 0, 0, 0}}}}}));
  auto link = open(at, usb::TargetKind::Sdk);
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->iface(), 0);
  (void)link->get_report(usb::kReportFeature, 8);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].setup.w_index, 0);
  // Feature reports have type 3, and 3 shifted left by 8 bits is 0x0300.
  EXPECT_EQ(seen[0].setup.w_value, 0x0300);
}

TEST_F(LinkTest, RepliesAreCutToWhatArrived) {
  sim::ControllerConfig cfg;
  // 700 bytes is more than the 512 that one descriptor read asks for, so the result ends at 512.
  cfg.report_descriptor.assign(700, 0x5C);
  auto at = bus.attach(std::make_shared<sim::Controller>(cfg));
  auto link = open(at, usb::TargetKind::Any);
  ASSERT_TRUE(link.ok());

  auto desc = link->read_report_descriptor();
  ASSERT_TRUE(desc.ok());
  EXPECT_EQ(desc->size(), 512u);

  // The device delivers 10 of the 64 bytes asked for. The result must shrink to 10, or the caller
  // would take the unused rest of the buffer for data.
  bus.update_faults(at, [](sim::DeviceFaults& f) { f.short_in = 10; });
  auto rep = link->get_report(usb::kReportInput, 64);
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(rep->size(), 10u);

  bus.update_faults(at, [](sim::DeviceFaults& f) { f.short_out = 3; });
  const std::vector<std::uint8_t> data(8, 1);
  auto sent = link->set_report(usb::kReportOutput, data);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, 3u);  // a short OUT is a count, not an error
}

TEST_F(LinkTest, FailedTransfersGiveTheTextAndLeaveTheLinkUsable) {
  auto at = bus.attach(std::make_shared<sim::Controller>());
  auto link = open(at, usb::TargetKind::Sdk);
  ASSERT_TRUE(link.ok());
  const std::vector<std::uint8_t> data(5, 0);
  bus.update_faults(at, [](sim::DeviceFaults& f) {
    // The keys count transfers from 1, so the next three fail in this order and the fourth, at the
    // end of the test, goes through.
    f.fail_transfer = {{1, LIBUSB_ERROR_PIPE}, {2, LIBUSB_ERROR_TIMEOUT}, {3, LIBUSB_ERROR_NO_DEVICE}};
  });
  auto a = link->get_report(usb::kReportInput, 64);
  // Taken after the first failure, so the difference covers only the transfer that times out. It
  // must equal the full timeout, which shows that the constant reached the bus.
  const auto before = clock.now();
  auto b = link->set_report(usb::kReportOutput, data);
  EXPECT_EQ(clock.now() - before, std::chrono::milliseconds(usb::kTransferTimeoutMs));
  auto c = link->read_report_descriptor();
  ASSERT_FALSE(a.ok());
  ASSERT_FALSE(b.ok());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(a.error(), "Pipe error");
  EXPECT_EQ(b.error(), "Operation timed out");
  EXPECT_EQ(c.error(), "No such device (it may have been disconnected)");
  EXPECT_TRUE(link->get_report(usb::kReportInput, 64).ok());
}

TEST_F(LinkTest, UnpluggedDeviceFailsTransfersAndStillCloses) {
  auto at = bus.attach(std::make_shared<sim::Controller>());
  {
    auto link = open(at, usb::TargetKind::Sdk);
    ASSERT_TRUE(link.ok());
    // The link still owns its handle and claim when the device goes away. The next request fails,
    // and leaving the block must still bring both counts to 0.
    bus.unplug(at);
    auto r = link->get_report(usb::kReportInput, 64);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such device (it may have been disconnected)");
  }
  EXPECT_EQ(bus.open_handles(at), 0);
  EXPECT_EQ(bus.claimed_interfaces(at), 0);
}

TEST_F(LinkTest, RequestsBeyondSixteenBitLengthAreRefusedBeforeSending) {
  auto at = bus.attach(std::make_shared<sim::Controller>());
  auto link = open(at, usb::TargetKind::Sdk);
  ASSERT_TRUE(link.ok());
  // The length field of a control transfer has 16 bits: 65536 would wrap to 0 and 70000 to 4464,
  // so the size must be checked before it is narrowed.
  const std::vector<std::uint8_t> big(65536, 0);
  auto s = link->set_report(usb::kReportOutput, big);
  auto g = link->get_report(usb::kReportFeature, 70000);
  ASSERT_FALSE(s.ok());
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(s.error(), "yêu cầu 65536 byte vượt quá giới hạn 65535 byte của một control transfer");
  EXPECT_EQ(g.error(), "yêu cầu 70000 byte vượt quá giới hạn 65535 byte của một control transfer");
  EXPECT_TRUE(seen.empty());
  // The limit itself still fits.
  const std::vector<std::uint8_t> max(65535, 0);
  // 65535 is the largest value the field can hold, and it goes out as a single transfer.
  EXPECT_TRUE(link->set_report(usb::kReportOutput, max).ok());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].setup.w_length, 65535);
}

TEST_F(LinkTest, MoveAssignmentClosesTheOldLink) {
  auto a = bus.attach(std::make_shared<sim::Controller>());
  auto b = bus.attach(std::make_shared<sim::Controller>());
  auto la = open(a, usb::TargetKind::Sdk);
  auto lb = open(b, usb::TargetKind::Sdk);
  ASSERT_TRUE(la.ok() && lb.ok());
  *la = std::move(*lb);
  // The assignment itself closes the old device, without waiting for a link to be destroyed.
  // Device b keeps exactly one handle, although both Link objects are still alive.
  EXPECT_EQ(bus.open_handles(a), 0);
  EXPECT_EQ(bus.claimed_interfaces(a), 0);
  EXPECT_EQ(bus.open_handles(b), 1);
}

// Unlike the node path under /dev, the key pads nothing: 20 and 5 give "20:5". 255 is the largest
// value a one-byte address can take.
TEST(DeviceKey, DecimalWithoutPadding) {
  EXPECT_EQ(usb::device_key(20, 5), "20:5");
  EXPECT_EQ(usb::device_key(0, 255), "0:255");
}

}  // namespace
