// The bootloader chip model: how it reads frames and chunks, its scripted
// replies and faults, its return to application mode, and the script format.
#include "sim/boot_chip.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

#include <cstring>

#include "sim/sim_script.hpp"
#include "usb/usb.hpp"

namespace {

// Puts a flash bus on a virtual clock, so reset delays are stepped by the test rather than waited
// out. boot_link takes the controller into its bootloader; list and open use the usb layer on the
// bus's shared context.
struct ChipRig {
  explicit ChipRig(sim::BootScript script = {}) : fb(sim::make_flash_bus(clock, std::move(script))) {}

  // Resets the controller and opens its bootloader once it is there.
  usb::Link boot_link() {
    auto app = open(fb.controller_at.address, usb::TargetKind::Sdk);
    // The reset request is a 256-byte report 3 that starts with 0xAA; the application acknowledges
    // with 0x55 before it leaves the bus.
    std::vector<std::uint8_t> req(256, 0);
    req[0] = 0xAA;
    EXPECT_TRUE(app.set_report(3, req).ok());
    auto ack = app.get_report(3, 256);
    EXPECT_EQ((*ack)[0], 0x55);
    // The bootloader arrives after a delay and as a new device, so time must move first and the
    // address must come from a fresh list.
    clock.advance(std::chrono::seconds(1));
    auto devs = list();
    EXPECT_EQ(devs.size(), 1u);
    return open(devs.at(0).address, usb::TargetKind::Boot);
  }
  usb::Link open(std::uint8_t address, usb::TargetKind kind) {
    usb::Context* ctx = nullptr;
    fb.bus->shared_context(ctx);
    auto l = usb::Link::open_filtered(*ctx, 1, address, kind);
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error());
    return std::move(*l);
  }
  std::vector<usb::UsbDev> list() {
    usb::Context* ctx = nullptr;
    fb.bus->shared_context(ctx);
    return *usb::enumerate(*ctx);
  }
  // Declared before fb, which is built from it: members are initialised in declaration order.
  tv::VirtualClock clock;
  sim::FlashBus fb;
};

// Builds a 256-byte command frame: the word at byte 0, the size at byte 8 and the address at byte
// 12, both little-endian. Size 9000 (0x2328) is stored as 28 23 00 00. A word may have at most
// eight characters, as constdat has, or the size would overwrite its end.
std::vector<std::uint8_t> frame(const char* word, std::uint32_t size = 0, std::uint32_t addr = 0) {
  std::vector<std::uint8_t> f(256, 0);
  std::memcpy(f.data(), word, std::strlen(word));
  for (int i = 0; i < 4; ++i) {
    f[8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    f[12 + i] = static_cast<std::uint8_t>(addr >> (8 * i));
  }
  return f;
}

// One chunk is 16 reports of 256 bytes, 4096 in all. A failed ASSERT leaves only this helper, not
// the calling test.
void send_chunk(usb::Link& link, std::uint8_t fill) {
  const std::vector<std::uint8_t> report(256, fill);
  for (int k = 0; k < 16; ++k) ASSERT_TRUE(link.set_report(2, report).ok());
}

TEST(BootChip, ReassemblesRegionsInProtocolOrderAndReturnsAfterFinish) {
  sim::BootScript script;
  script.basic = {{{0x55, 0x00, 0x55, 0x00}, {}}};
  ChipRig rig(script);
  auto link = rig.boot_link();

  ASSERT_TRUE(link.set_report(2, frame("cxxx")).ok());
  auto reply = link.get_report(1, 256);
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(reply->size(), 256u);
  EXPECT_EQ((*reply)[8], 0x55);
  EXPECT_EQ((*reply)[9], 0x00);

  // Three chunks for 9000 bytes: they arrive as 1, 2, then 0.
  ASSERT_TRUE(link.set_report(2, frame("constdat", 9000, 0x1F0000)).ok());
  // 9000 bytes split into 4096 + 4096 + 808. The fill value shows where the chip placed each
  // chunk: 0x11 in chunk 1, 0x22 in chunk 2, 0x00 in chunk 0.
  for (std::uint8_t fill : {0x11, 0x22, 0x00}) {
    send_chunk(link, fill);
    auto ack = link.get_report(1, 256);
    ASSERT_TRUE(ack.ok());
    EXPECT_EQ((*ack)[8], 0x55);
  }
  auto fin = frame("upinfo");
  // The finishing frame carries ok where a region frame carries its size.
  fin[8] = 'o';
  fin[9] = 'k';
  ASSERT_TRUE(link.set_report(2, fin).ok());

  auto chip = rig.fb.chips->last();
  EXPECT_TRUE(chip->protocol_errors().empty());
  EXPECT_TRUE(chip->finished());
  const auto img = chip->regions().at("Const");
  EXPECT_TRUE(img.complete);
  const auto bytes = img.image();
  // The image is cut to the announced size, not left at the 12288 bytes received.
  ASSERT_EQ(bytes.size(), 9000u);
  EXPECT_EQ(bytes[0], 0x00);     // chunk 0 came last
  EXPECT_EQ(bytes[4096], 0x11);  // chunk 1 first
  EXPECT_EQ(bytes[8999], 0x22);

  // The chip has left; the application returns after its delay.
  auto gone = link.get_report(1, 256);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), usb::error_text(LIBUSB_ERROR_NO_DEVICE));
  rig.clock.advance(std::chrono::seconds(1));
  const auto devs = rig.list();
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].vendor_id, 0x8888);
}

TEST(BootChip, IncompleteRegionAndStrayTrafficAreProtocolErrors) {
  ChipRig rig;
  auto link = rig.boot_link();
  ASSERT_TRUE(link.set_report(2, std::vector<std::uint8_t>(256, 7)).ok());  // data outside a region
  EXPECT_FALSE(link.get_report(1, 256).ok());                               // nothing to answer
  // 5000 bytes take two chunks and just one follows. The chip still answers that chunk; the
  // shortfall is recorded when the next command closes the region.
  ASSERT_TRUE(link.set_report(2, frame("cnfgdat", 5000, 0)).ok());
  send_chunk(link, 1);
  ASSERT_TRUE(link.get_report(1, 256).ok());
  ASSERT_TRUE(link.set_report(2, frame("cxxx")).ok());  // region closed one chunk short
  const auto errors = rig.fb.chips->last()->protocol_errors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "data report outside a region");
  EXPECT_EQ(errors[1], "input report read with nothing to answer");
  EXPECT_EQ(errors[2], "Config: 1 of 2 chunks received");
  EXPECT_FALSE(rig.fb.chips->last()->regions().at("Config").complete);
}

TEST(BootChip, ScriptedFaultsAndCancelPoint) {
  sim::BootScript script;
  // Transfers are counted from zero on the bootloader. The reset exchange with the application
  // does not count, or the cancel point would already fire inside boot_link.
  script.fault = sim::BootScript::Fault{2, LIBUSB_ERROR_TIMEOUT, false};
  script.cancel_at_transfer = 1;
  ChipRig rig(script);
  int cancels = 0;
  rig.fb.chips->set_cancel_hook([&] { ++cancels; });
  auto link = rig.boot_link();
  ASSERT_TRUE(link.set_report(2, frame("cxxx")).ok());  // transfer 0
  EXPECT_EQ(cancels, 0);
  ASSERT_TRUE(link.get_report(1, 256).ok());  // transfer 1: the cancel point
  // The hook signals the cancel point without failing the transfer it falls on.
  EXPECT_EQ(cancels, 1);
  auto failed = link.set_report(2, frame("cxxx"));  // transfer 2
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Operation timed out");
}

TEST(BootChip, NeverReappearingChipStaysAwayPastAnyWait) {
  sim::BootScript script;
  script.appears_after_reset = false;
  ChipRig rig(script);
  // boot_link cannot be used here, since it expects a device to be back after one second.
  auto app = rig.open(rig.fb.controller_at.address, usb::TargetKind::Sdk);
  std::vector<std::uint8_t> req(256, 0);
  req[0] = 0xAA;
  ASSERT_TRUE(app.set_report(3, req).ok());
  ASSERT_TRUE(app.get_report(3, 256).ok());
  rig.clock.advance(std::chrono::minutes(10));
  EXPECT_TRUE(rig.list().empty());
}

TEST(SimScript, ParsesEveryKey) {
  // A basic reply can be a hex string, an array of numbers (85 is 0x55) or an object that can also
  // set the length. An ack can likewise be a bare byte or an object.
  auto s = sim::parse_boot_script(R"({
    "comment": "field report 123",
    "basic": ["55 00 55 00", [0, 85, 0, 85], {"flags": "01 01 01 01", "length": 11}],
    "acks": {"3": 0, "5": {"byte": 85, "length": 8}},
    "fault": {"transfer": 12, "error": "pipe"},
    "cancel_at_transfer": 40,
    "product": "HID Boot",
    "appears_after_reset": false,
    "appear_delay_ms": 100,
    "return_delay_ms": 200
  })");
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(s->basic.size(), 3u);
  EXPECT_EQ(s->basic[0].flags, (std::array<std::uint8_t, 4>{0x55, 0, 0x55, 0}));
  EXPECT_EQ(s->basic[1].flags, (std::array<std::uint8_t, 4>{0, 0x55, 0, 0x55}));
  EXPECT_EQ(s->basic[2].length, 11u);
  EXPECT_EQ(s->acks.at(3).byte, 0);
  EXPECT_EQ(s->acks.at(5).length, 8u);
  EXPECT_EQ(s->fault->transfer, 12u);
  EXPECT_EQ(s->fault->code, LIBUSB_ERROR_PIPE);
  EXPECT_EQ(s->cancel_at_transfer, 40u);
  EXPECT_EQ(s->product, "HID Boot");
  EXPECT_FALSE(s->appears_after_reset);
  EXPECT_EQ(s->appear_delay.count(), 100);
  EXPECT_EQ(s->return_delay.count(), 200);
}

TEST(SimScript, RejectsWhatItCannotMean) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Each error after the JSON check names the place in the script, and the comparison is exact. A
  // misspelt key such as basc is refused, so a typo cannot silently leave a default in force.
  const Case cases[] = {
      {"{", "sim script: not valid JSON"},
      {R"({"basc": []})", "sim script: script: unknown key \"basc\""},
      {R"({"basic": ["55 55 55"]})", "sim script: basic[0]: expected four hex bytes like \"55 55 55 00\""},
      {R"({"basic": [[1, 2, 3, 256]]})", "sim script: basic[0]: 256 is not a byte"},
      {R"({"acks": {"x": 0}})", "sim script: acks[\"x\"]: the key must be a chunk number"},
      {R"({"fault": {"error": "pipe"}})", "sim script: fault: \"transfer\" is required"},
      {R"({"fault": {"transfer": 1, "error": "melted"}})", "sim script: fault.error: unknown error \"melted\""},
      {R"({"appear_delay_ms": -5})", "sim script: appear_delay_ms: expected an unsigned integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = sim::parse_boot_script(c.json);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error);
  }
}

}  // namespace
