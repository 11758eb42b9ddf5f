// The product's usb module over the real libusb backend, with the simulated
// controller and bootloader behind emulated usbfs nodes.
#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "common/clock.hpp"
#include "real_usb.hpp"
#include "sim/boot_device.hpp"
#include "sim/controller.hpp"
#include "test_model.hpp"
#include "usb/libusb_backend.hpp"
#include "usb/usb.hpp"
#include "usbfs_bridge.hpp"

namespace {

using umock::RealUsb;
using umock::TestModel;
using umock::UsbfsBridge;
using namespace std::chrono_literals;

// Each test adds simulated devices to the fixture's bridge, keeps the address it gets back, and
// uses that address to find or open the same device through libusb. Devices are normally added
// before the first use of the context, so the first list already holds them. A later arrival or
// departure comes in through uevents, so those tests poll or wait instead of reading one list.
// Tests that open a link or a handle also compare what the usb module reports with the bridge's
// own count of claims and URBs.
constexpr std::uint8_t kBus = UsbfsBridge::kBus;

// One HID interface (class 3) with a single setting and no endpoints. The strings map stays empty,
// so such a device has no product name to show.
std::shared_ptr<TestModel> plain(std::uint16_t vid, std::uint16_t pid) {
  auto m = std::make_shared<TestModel>(vid, pid);
  m->config.interfaces = {usb::Interface{{usb::AltSetting{0, 3, 0, 0, 0}}}};
  return m;
}

// Each of the two foreign devices matches half of the bootloader's 0000:2244, one by product and
// one by vendor. A filter that tested only one of the ids would let one through and make the list
// longer than two.
TEST_F(RealUsb, EnumerateKeepsFamilyDevicesInListOrderWithStringsAndInterfaces) {
  sim::ControllerConfig cc;
  cc.product_id = 0x1234;
  cc.serial = "KL-42";
  const auto controller = bridge.add(std::make_shared<sim::Controller>(cc));
  bridge.add(plain(0x1234, 0x2244));  // foreign vendor, bootloader's product id
  bridge.add(plain(0x0000, 0x1234));  // bootloader's vendor, other product
  const auto boot = bridge.add(std::make_shared<sim::BootDevice>());

  // libusb's own order, family devices only, unsorted.
  std::vector<std::shared_ptr<usb::Device>> raw;
  ASSERT_EQ(ctx().get_device_list(raw), 0);
  // Only addresses are kept, in the order libusb gave them, so the check below holds whichever
  // device comes first.
  std::vector<std::uint8_t> order;
  for (auto& d : raw) {
    if (d->device_address() == controller || d->device_address() == boot) order.push_back(d->device_address());
  }
  raw.clear();

  const auto list = listed();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ((std::vector<std::uint8_t>{list[0].address, list[1].address}), order);
  // Nothing here fixes which of the two is listed first, so the entries are told apart by address
  // before their fields are checked.
  const bool controller_first = list[0].address == controller;
  const usb::UsbDev& c = list[controller_first ? 0 : 1];
  const usb::UsbDev& b = list[controller_first ? 1 : 0];
  EXPECT_EQ(c.bus, kBus);
  EXPECT_EQ(c.vendor_id, 0x8888);
  EXPECT_EQ(c.product_id, 0x1234);
  EXPECT_EQ(c.manufacturer, "Klemora");
  EXPECT_EQ(c.product, "DSP Controller");
  EXPECT_EQ(c.serial, "KL-42");
  // The last number is the endpoint count. Zero endpoints on the HID setting is what makes
  // hid_control_only true below.
  EXPECT_EQ(c.interfaces, (std::vector<usb::IfaceInfo>{{0, 3, 0, 0, 0}}));
  EXPECT_EQ(c.hid_interface, std::optional<std::uint8_t>(0));
  EXPECT_TRUE(c.hid_control_only);
  EXPECT_EQ(b.address, boot);
  EXPECT_TRUE(usb::is_boot(b));
  EXPECT_EQ(b.product, "Unnamed Device");
}

// `config` is what the device presents; the three fields after it are the description expected
// from it. hid_control_only is also false when there is no HID interface at all.
struct DescribeCase {
  const char* name;
  usb::ConfigDescriptor config;
  std::vector<usb::IfaceInfo> interfaces;
  std::optional<std::uint8_t> hid_interface;
  bool hid_control_only;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the struct's raw bytes.
void PrintTo(const DescribeCase& c, std::ostream* os) {
  *os << c.name;
}

// GoogleTest builds a new fixture for each case, so each gets its own bridge and context and the
// list holds only that case's device.
class DescribeThroughLibusb : public RealUsb, public testing::WithParamInterface<DescribeCase> {};

TEST_P(DescribeThroughLibusb, WalksInterfacesAndAlternateSettingsFromTheWire) {
  const DescribeCase& c = GetParam();
  auto m = std::make_shared<TestModel>(0x8888, 0x0002);
  m->config = c.config;
  const auto a = bridge.add(m);
  const auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].address, a);
  EXPECT_EQ(list[0].interfaces, c.interfaces);
  EXPECT_EQ(list[0].hid_interface, c.hid_interface);
  EXPECT_EQ(list[0].hid_control_only, c.hid_control_only);
  // String indices 0: no string request, three empty strings.
  EXPECT_EQ(list[0].manufacturer + list[0].product + list[0].serial, "");
}

using AS = usb::AltSetting;
using IF = usb::Interface;
// In VendorThenHid the class 0xFF interface is passed over, so hid_interface is 1, and that
// setting's one endpoint makes hid_control_only false. NoHid has no endpoints either, yet its flag
// stays false because no setting has class 3.
INSTANTIATE_TEST_SUITE_P(
    Configs, DescribeThroughLibusb,
    testing::Values(DescribeCase{"VendorThenHid",
                                 {{IF{{AS{0, 0xFF, 0, 0, 2}}}, IF{{AS{1, 3, 0, 0, 1}}}}},
                                 {{0, 0xFF, 0, 0, 2}, {1, 3, 0, 0, 1}},
                                 1,
                                 false},
                    // The first HID setting decides, even when a later one has endpoints.
                    DescribeCase{"HidAltSettingsInOrder",
                                 {{IF{{AS{2, 3, 0, 0, 0}, AS{2, 3, 1, 1, 1}}}}},
                                 {{2, 3, 0, 0, 0}, {2, 3, 1, 1, 1}},
                                 2,
                                 true},
                    DescribeCase{"NoHid", {{IF{{AS{0, 0xFF, 0, 0, 0}}}}}, {{0, 0xFF, 0, 0, 0}}, std::nullopt, false},
                    DescribeCase{"NoInterfaces", {}, {}, std::nullopt, false}),
    [](const testing::TestParamInfo<DescribeCase>& i) { return std::string(i.param.name); });

TEST_F(RealUsb, LinkMovesReportsOnTheControlPipeAndReleasesOnDrop) {
  auto controller = std::make_shared<sim::Controller>();
  const auto a = bridge.add(controller);
  {
    // The link lives only in this block. Its destructor at the closing brace must give up the
    // claim, which the checks after the block rely on.
    auto link = usb::Link::open_filtered(ctx(), kBus, a, usb::TargetKind::Sdk);
    ASSERT_TRUE(link.ok()) << link.error();
    EXPECT_EQ(bridge.claimed_interfaces(a), 1u);

    auto desc = link->read_report_descriptor();
    ASSERT_TRUE(desc.ok()) << desc.error();
    const auto expected = sim::Controller::default_report_descriptor();
    // The link returns at most 512 bytes of the report descriptor, so a longer default is cut to
    // the same length before comparing.
    EXPECT_EQ(*desc, std::vector<std::uint8_t>(expected.begin(),
                                               expected.begin() + std::min<std::size_t>(512, expected.size())));

    sim::Meters meters;
    meters.levels[0] = 0x01020304;
    controller->set_meters(meters);
    const std::vector<std::uint8_t> monitor{0xA5, 0x5A, 0xF8, 0x00, 0x16};
    // Request and answer are two separate transfers: the output report asks for the meters and the
    // input report then fetches them. The controller counts one monitor request for the pair.
    auto sent = link->set_report(usb::kReportOutput, monitor);
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(*sent, monitor.size());
    auto answer = link->get_report(usb::kReportInput, 64);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->size(), 64u);
    EXPECT_EQ(controller->monitor_requests(), 1);
  }
  EXPECT_EQ(bridge.claimed_interfaces(a), 0u);
  EXPECT_EQ(bridge.pending_urbs(a), 0u);
}

TEST_F(RealUsb, OpenFilteredRefusesTheWrongKindAndMissingDevices) {
  const auto boot = bridge.add(std::make_shared<sim::BootDevice>());
  // Without a product string the refusal below has to use its placeholder for the name, while the
  // bootloader's message shows its product string.
  auto nameless = plain(0x8888, 0x0001);
  const auto sdk = bridge.add(nameless);
  const auto foreign = bridge.add(plain(0x1234, 0x5678));

  auto r = usb::Link::open_filtered(ctx(), kBus, boot, usb::TargetKind::Sdk);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sai loại thiết bị: Unnamed Device 0000:2244 (cần Sdk). SDK = 8888:*, Boot = 0000:2244.");
  r = usb::Link::open_filtered(ctx(), kBus, sdk, usb::TargetKind::Boot);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sai loại thiết bị: (không tên) 8888:0001 (cần Boot). SDK = 8888:*, Boot = 0000:2244.");
  // Even Any needs a device at the given address. The message differs from the wrong-kind one, so
  // a caller can tell the two failures apart.
  r = usb::Link::open_filtered(ctx(), kBus, 99, usb::TargetKind::Any);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "không tìm thấy thiết bị tại bus 1 address 99");
  // Any opens a device outside the family.
  EXPECT_TRUE(usb::Link::open_filtered(ctx(), kBus, foreign, usb::TargetKind::Any).ok());
}

// `code` is the libusb error the bridge injects, `text` the message the link must report for it.
struct FaultCase {
  const char* name;
  int code;
  const char* text;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class TransferFaults : public RealUsb, public testing::WithParamInterface<FaultCase> {};

TEST_P(TransferFaults, MapToTheirTextsAndLeaveTheLinkUsable) {
  const FaultCase& c = GetParam();
  const auto a = bridge.add(std::make_shared<sim::Controller>());
  auto link = usb::Link::open_filtered(ctx(), kBus, a, usb::TargetKind::Sdk);
  ASSERT_TRUE(link.ok()) << link.error();
  // Armed only once the link is open, so the fault lands on the get_report below and not on a
  // transfer made while opening. It is spent by that one transfer: the descriptor read afterwards
  // succeeds, even after the "no device" code, because the device itself is still plugged in.
  bridge.fail_next_transfer(a, c.code);
  auto r = link->get_report(usb::kReportInput, 64);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), c.text);
  EXPECT_TRUE(link->read_report_descriptor().ok());
}

INSTANTIATE_TEST_SUITE_P(Codes, TransferFaults,
                         testing::Values(FaultCase{"Stall", LIBUSB_ERROR_PIPE, "Pipe error"},
                                         FaultCase{"Gone", LIBUSB_ERROR_NO_DEVICE,
                                                   "No such device (it may have been disconnected)"},
                                         FaultCase{"Protocol", LIBUSB_ERROR_IO, "Input/Output Error"}),
                         [](const testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// Uses the device handle directly because control_transfer takes a timeout per call, which keeps
// the wait down to 50 ms.
TEST_F(RealUsb, UrbThatNeverCompletesTimesOutAndIsDiscarded) {
  const auto a = bridge.add(std::make_shared<sim::Controller>());
  std::vector<std::shared_ptr<usb::Device>> list;
  ASSERT_EQ(ctx().get_device_list(list), 0);
  auto dev = std::find_if(list.begin(), list.end(), [&](auto& d) { return d->device_address() == a; });
  ASSERT_NE(dev, list.end());
  std::unique_ptr<usb::DeviceHandle> h;
  ASSERT_EQ((*dev)->open(h), 0);
  bridge.fail_next_transfer(a, LIBUSB_ERROR_TIMEOUT);
  unsigned char buf[64];
  const int rc = h->control_transfer(0xA1, 0x01, 0x0100, 0, buf, sizeof buf, 50);
  EXPECT_EQ(rc, LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(usb::error_text(rc), "Operation timed out");
  // A URB still pending here would mean the timed-out transfer was abandoned without being taken
  // back from usbfs. The next request on the same handle must then return data.
  EXPECT_EQ(bridge.pending_urbs(a), 0u);
  EXPECT_GT(h->control_transfer(0x81, 0x06, 0x2200, 0, buf, sizeof buf, 1000), 0);
}

TEST_F(RealUsb, UnpluggedDeviceFailsItsLinkAndLeavesTheList) {
  const auto a = bridge.add(std::make_shared<sim::Controller>());
  auto link = usb::Link::open_filtered(ctx(), kBus, a, usb::TargetKind::Sdk);
  ASSERT_TRUE(link.ok()) << link.error();
  // The device goes while the link is still open. The link's next transfer fails at once, but the
  // device list catches up only when the uevent has been handled, hence the polling at the end.
  bridge.remove(a);
  auto r = link->get_report(usb::kReportInput, 64);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such device (it may have been disconnected)");
  EXPECT_TRUE(eventually([&](const auto& l) { return !has(l, a); }));
}

TEST_F(RealUsb, ResetControllerIsReplacedByTheBootloaderAtANewAddress) {
  sim::ControllerConfig cc;
  cc.boot_delay = 20ms;
  const auto a = bridge.add(std::make_shared<sim::Controller>(cc));
  // Listing here creates the context while the controller is the only device, so the bootloader
  // can reach it only as a later arrival.
  ASSERT_EQ(listed().size(), 1u);
  {
    auto link = usb::Link::open_filtered(ctx(), kBus, a, usb::TargetKind::Sdk);
    ASSERT_TRUE(link.ok()) << link.error();
    // The reset is a 256-byte feature report that starts with 0xAA and is otherwise zero. The
    // acknowledgement is read back as a feature report starting with 0x55, before the link closes.
    std::vector<std::uint8_t> reset(256, 0);
    reset[0] = 0xAA;
    ASSERT_TRUE(link->set_report(usb::kReportFeature, reset).ok());
    auto ack = link->get_report(usb::kReportFeature, 256);
    ASSERT_TRUE(ack.ok()) << ack.error();
    EXPECT_EQ((*ack)[0], 0x55);
  }
  usb::UsbDev boot;
  EXPECT_TRUE(eventually([&](const std::vector<usb::UsbDev>& l) {
    // During the change the list may be empty or still show the controller. Only a list of exactly
    // one bootloader counts, and it is copied out because each poll's list is temporary.
    if (l.size() != 1 || !usb::is_boot(l[0])) return false;
    boot = l[0];
    return true;
  }));
  EXPECT_NE(boot.address, a);
  EXPECT_EQ(boot.bus, kBus);
}

TEST_F(RealUsb, BootloaderWaitSeesTheArrivalOnTheSharedContext) {
  sim::ControllerConfig cc;
  cc.boot_delay = 100ms;
  const auto a = bridge.add(std::make_shared<sim::Controller>(cc));
  usb::Context* shared = nullptr;
  ASSERT_EQ(backend_->shared_context(shared), 0);
  usb::Context* again = nullptr;
  // A second backend object must hand out the very same context, since it belongs to the process
  // and not to the backend that was asked.
  ASSERT_EQ(usb::make_libusb_backend()->shared_context(again), 0);
  EXPECT_EQ(shared, again);
  {
    auto link = usb::Link::open_filtered(*shared, kBus, a, usb::TargetKind::Sdk);
    ASSERT_TRUE(link.ok()) << link.error();
    std::vector<std::uint8_t> reset(256, 0);
    reset[0] = 0xAA;
    ASSERT_TRUE(link->set_report(usb::kReportFeature, reset).ok());
    ASSERT_TRUE(link->get_report(usb::kReportFeature, 256).ok());
  }
  tv::SteadyClock clock;
  auto found = usb::wait_for_bootloader(*shared, clock, {usb::device_key(kBus, a)}, 9000);
  ASSERT_TRUE(found.ok()) << found.error();
  // Two layers to check: ok() says the wait itself did not fail, has_value() that it came back
  // with a device. Both must hold before the double dereference below.
  ASSERT_TRUE(found->has_value());
  EXPECT_TRUE(usb::is_boot(**found));
  EXPECT_NE((*found)->address, a);
}

}  // namespace
