/*
 * Runs device listing and description against a simulated bus and checks which devices are kept
 * and what each entry holds. Tests attach devices, set faults through the reference that attach
 * returns, and then enumerate through the bus's shared context. Failures are graded: an unreadable
 * device list fails the call, an unreadable device descriptor drops that device, and unreadable
 * strings or configuration only leave their fields empty. The fixture checks after its tests that
 * listing left nothing open or claimed. Error texts and raw string bytes are tested without the
 * bus.
 */
#include <gtest/gtest.h>
#include <libusb.h>

#include <cstring>

#include "sim/boot_device.hpp"
#include "sim/bus.hpp"
#include "sim/controller.hpp"
#include "usb/usb.hpp"

namespace {

using sim::PlainDevice;

// The outer list has one element per interface, the inner one that interface's alternate settings.
// An empty inner list gives an interface without settings, which one case below needs.
usb::ConfigDescriptor config(std::vector<std::vector<usb::AltSetting>> interfaces) {
  usb::ConfigDescriptor c;
  for (auto& alts : interfaces) c.interfaces.push_back(usb::Interface{std::move(alts)});
  return c;
}

class EnumerateTest : public ::testing::Test {
 protected:
  usb::Context& ctx() {
    usb::Context* c = nullptr;
    // EXPECT is used because the ASSERT macros return without a value and so work only in void
    // functions.
    EXPECT_EQ(bus.shared_context(c), 0);
    return *c;
  }
  void TearDown() override {
    EXPECT_EQ(bus.open_handles_total(), 0);
    EXPECT_EQ(bus.claimed_interfaces_total(), 0);
  }
  // Must stay above bus: members are initialised in declaration order and bus is constructed with
  // the clock.
  tv::VirtualClock clock;
  sim::Bus bus{clock, 3};
};

// The last two rows are codes libusb does not define; -13 lies just past its numbered errors. Both
// must fall back to the text of LIBUSB_ERROR_OTHER.
TEST(ErrorText, EveryLibusbCodeHasItsText) {
  const std::pair<int, const char*> cases[] = {
      {LIBUSB_ERROR_IO, "Input/Output Error"},
      {LIBUSB_ERROR_INVALID_PARAM, "Invalid parameter"},
      {LIBUSB_ERROR_ACCESS, "Access denied (insufficient permissions)"},
      {LIBUSB_ERROR_NO_DEVICE, "No such device (it may have been disconnected)"},
      {LIBUSB_ERROR_NOT_FOUND, "Entity not found"},
      {LIBUSB_ERROR_BUSY, "Resource busy"},
      {LIBUSB_ERROR_TIMEOUT, "Operation timed out"},
      {LIBUSB_ERROR_OVERFLOW, "Overflow"},
      {LIBUSB_ERROR_PIPE, "Pipe error"},
      {LIBUSB_ERROR_INTERRUPTED, "System call interrupted (perhaps due to signal)"},
      {LIBUSB_ERROR_NO_MEM, "Insufficient memory"},
      {LIBUSB_ERROR_NOT_SUPPORTED, "Operation not supported or unimplemented on this platform"},
      {LIBUSB_ERROR_OTHER, "Other error"},
      {-13, "Other error"},
      {-1000, "Other error"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(usb::error_text(code), text) << code;
}

TEST_F(EnumerateTest, KeepsOnlyFamilyDevicesInListOrder) {
  // Near misses surround the two matches: this one has the bootloader's product id with another
  // vendor, and the third has its vendor id with another product. Vendor 0x8888 is accepted with
  // any product id. Addresses follow the order of attaching from 1, so the kept devices are at 2
  // and 4.
  bus.attach(std::make_shared<PlainDevice>(0x1234, 0x2244));
  bus.attach(std::make_shared<PlainDevice>(0x8888, 0x1234, std::vector<std::string>{"M", "P", "S"}));
  bus.attach(std::make_shared<PlainDevice>(0x0000, 0x1234));
  bus.attach(std::make_shared<sim::BootDevice>());
  bus.attach(std::make_shared<PlainDevice>(0x046D, 0xC52B));

  auto list = usb::enumerate(ctx());
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].vendor_id, 0x8888);
  EXPECT_EQ((*list)[0].product_id, 0x1234);
  EXPECT_EQ((*list)[0].bus, 3);
  EXPECT_EQ((*list)[0].address, 2);
  EXPECT_EQ((*list)[0].manufacturer, "M");
  EXPECT_EQ((*list)[0].product, "P");
  EXPECT_EQ((*list)[0].serial, "S");
  EXPECT_TRUE(usb::is_boot((*list)[1]));
  EXPECT_EQ((*list)[1].address, 4);
  // Every device of any vendor was opened once to be described.
  for (std::uint8_t a = 1; a <= 5; ++a) EXPECT_EQ(bus.open_count({3, a}), 1u) << int(a);
}

TEST_F(EnumerateTest, EmptyBusIsAnEmptyList) {
  auto list = usb::enumerate(ctx());
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

TEST_F(EnumerateTest, DeviceListFailureGivesItsText) {
  bus.attach(std::make_shared<sim::Controller>());
  // The count 1 makes a single call fail, so the second enumerate below succeeds and shows that no
  // failure is remembered.
  bus.fail_device_list(LIBUSB_ERROR_NO_MEM, 1);
  auto list = usb::enumerate(ctx());
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "Insufficient memory");
  EXPECT_TRUE(usb::enumerate(ctx()).ok());
}

TEST_F(EnumerateTest, StringsAreEmptyWhenUnreadable) {
  // Four ways to end up without strings: opening is refused, the descriptor names no strings,
  // reading a string fails, and opening reports success but hands back no handle. None of them may
  // remove the device from the list.
  auto unopenable = bus.attach(std::make_shared<sim::Controller>());
  bus.update_faults(unopenable, [](sim::DeviceFaults& f) { f.open_error = LIBUSB_ERROR_ACCESS; });
  bus.attach(std::make_shared<PlainDevice>(0x8888, 2));  // string indices all 0
  auto failing = bus.attach(std::make_shared<sim::Controller>());
  bus.update_faults(failing, [](sim::DeviceFaults& f) { f.string_error = LIBUSB_ERROR_PIPE; });
  auto null_open = bus.attach(std::make_shared<sim::Controller>());
  bus.update_faults(null_open, [](sim::DeviceFaults& f) { f.open_without_handle = true; });

  auto list = usb::enumerate(ctx());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 4u);
  for (const auto& d : *list) {
    EXPECT_EQ(d.manufacturer, "") << int(d.address);
    EXPECT_EQ(d.product, "");
    EXPECT_EQ(d.serial, "");
    // Interfaces do not need the device open.
    EXPECT_EQ(d.vendor_id, 0x8888);
  }
  EXPECT_EQ((*list)[0].hid_interface, 0);
}

TEST_F(EnumerateTest, UnreadableDescriptorSkipsOnlyThatDevice) {
  auto bad = bus.attach(std::make_shared<sim::Controller>());
  bus.attach(std::make_shared<sim::BootDevice>());
  // The descriptor is read before the device is opened, so a failure here skips the device with an
  // open count of 0.
  bus.update_faults(bad, [](sim::DeviceFaults& f) { f.descriptor_error = LIBUSB_ERROR_IO; });
  auto list = usb::enumerate(ctx());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(usb::is_boot(list->front()));
  EXPECT_EQ(bus.open_count(bad), 0u);
}

TEST_F(EnumerateTest, InterfacesAndHidChoice) {
  const std::uint8_t kHid = LIBUSB_CLASS_HID, kVendor = LIBUSB_CLASS_VENDOR_SPEC;
  // config is what the device presents; the other fields are expected results. interfaces is flat,
  // with one entry per alternate setting rather than per interface.
  struct Case {
    const char* name;
    usb::ConfigDescriptor config;
    std::vector<usb::IfaceInfo> interfaces;
    std::optional<std::uint8_t> hid;
    bool control_only;
  };
  // In the first case both settings are HID, but only the first decides: it has 0 endpoints, so
  // control_only is true although the second has 2. Without a HID interface the flag stays false,
  // even with 0 endpoints. In "number from first setting" the 9 is replaced by 4, which is also
  // the HID interface chosen.
  const Case cases[] = {
      {"two alt settings, first HID one decides",
       config({{{0, kHid, 0, 0, 0}, {0, kHid, 1, 2, 2}}}),
       {{0, kHid, 0, 0, 0}, {0, kHid, 1, 2, 2}},
       0,
       true},
      {"HID with endpoints", config({{{0, kHid, 0, 0, 1}}}), {{0, kHid, 0, 0, 1}}, 0, false},
      {"vendor interface 0, HID interface 1",
       config({{{0, kVendor, 0, 0, 2}}, {{1, kHid, 0, 0, 0}}}),
       {{0, kVendor, 0, 0, 2}, {1, kHid, 0, 0, 0}},
       1,
       true},
      {"no HID", config({{{0, kVendor, 0, 0, 0}}}), {{0, kVendor, 0, 0, 0}}, std::nullopt, false},
      // Later settings carry the first setting's number.
      {"number from first setting",
       config({{{4, kVendor, 0, 0, 0}, {9, kHid, 0, 0, 0}}}),
       {{4, kVendor, 0, 0, 0}, {4, kHid, 0, 0, 0}},
       4,
       true},
      {"walk stops at an interface without settings",
       config({{{0, kVendor, 0, 0, 0}}, {}, {{2, kHid, 0, 0, 0}}}),
       {{0, kVendor, 0, 0, 0}},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    // Each case gets its own bus, so the list holds exactly the one device under test.
    sim::Bus b(clock);
    usb::Context* cx = nullptr;
    ASSERT_EQ(b.shared_context(cx), 0);
    b.attach(std::make_shared<PlainDevice>(0x8888, 1, std::vector<std::string>{}, c.config));
    auto list = usb::enumerate(*cx);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u) << c.name;
    EXPECT_EQ(list->front().interfaces, c.interfaces) << c.name;
    EXPECT_EQ(list->front().hid_interface, c.hid) << c.name;
    EXPECT_EQ(list->front().hid_control_only, c.control_only) << c.name;
  }
}

TEST_F(EnumerateTest, UnreadableConfigurationGivesNoInterfaces) {
  auto where = bus.attach(std::make_shared<sim::Controller>());
  // Only the configuration fails. The strings come from a separate read, so the product name is
  // still there while the interface fields are empty.
  bus.update_faults(where, [](sim::DeviceFaults& f) { f.config_error = LIBUSB_ERROR_IO; });
  auto list = usb::enumerate(ctx());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(list->front().interfaces.empty());
  EXPECT_EQ(list->front().hid_interface, std::nullopt);
  EXPECT_FALSE(list->front().hid_control_only);
  EXPECT_EQ(list->front().product, "DSP Controller");
}

// A device whose string bytes are not UTF-8 (libusb hands back raw bytes on some platforms).
class RawStringDevice final : public usb::Device {
 public:
  class Handle final : public usb::DeviceHandle {
   public:
    int get_string_descriptor_ascii(std::uint8_t index, unsigned char* data, int) override {
      // The index tells which string is asked for: the descriptor below assigns 1 to the
      // manufacturer, 2 to the product and 3 to the serial number.
      if (index == 1) {
        // 0xC3 announces one continuation byte in the range 0x80 to 0xBF; 'x' is 0x78, so the
        // sequence is broken.
        data[0] = 0xC3;  // truncated two-byte sequence
        data[1] = 'x';
        return 2;
      }
      if (index == 2) {
        const char text[] = "Bộ điều khiển";
        // The length is in bytes, not letters, because the accented letters take several bytes
        // each. The 1 taken off is the terminating zero, which is not part of the string.
        std::memcpy(data, text, sizeof text - 1);
        return sizeof text - 1;
      }
      // The bits follow the three-byte pattern and give U+D800, but UTF-8 does not allow
      // surrogates, so a check of the byte pattern alone would wrongly accept it.
      data[0] = 0xED, data[1] = 0xA0, data[2] = 0x80;  // an encoded surrogate
      return 3;
    }
    int claim_interface(int) override { return 0; }
    int release_interface(int) override { return 0; }
    int set_auto_detach_kernel_driver(int) override { return 0; }
    int kernel_driver_active(int) override { return 0; }
    int control_transfer(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t, unsigned char*, std::uint16_t,
                         unsigned int) override {
      return LIBUSB_ERROR_PIPE;
    }
  };
  int get_device_descriptor(usb::DeviceDescriptor& out) override {
    out = {0x8888, 7, 1, 2, 3};
    return 0;
  }
  // With no configuration to read, describe must still return a value.
  int get_active_config_descriptor(usb::ConfigDescriptor&) override { return LIBUSB_ERROR_NOT_FOUND; }
  std::uint8_t bus_number() override { return 1; }
  std::uint8_t device_address() override { return 9; }
  int open(std::unique_ptr<usb::DeviceHandle>& out) override {
    out = std::make_unique<Handle>();
    return 0;
  }
};

TEST(Describe, OnlyValidUtf8StringsAreKept) {
  RawStringDevice dev;
  auto d = usb::describe(dev);
  ASSERT_TRUE(d.has_value());
  // An invalid string is dropped whole: the readable 'x' after the bad byte is not kept.
  EXPECT_EQ(d->manufacturer, "");
  EXPECT_EQ(d->product, "Bộ điều khiển");
  EXPECT_EQ(d->serial, "");
  EXPECT_EQ(d->address, 9);
}

}  // namespace
