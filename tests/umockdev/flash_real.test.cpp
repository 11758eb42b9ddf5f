// One whole flash through the real libusb backend: reset of the controller,
// the wait for its bootloader, every region in acknowledged chunks, and the
// controller's return. Both the controller and the bootloader have an
// interrupt endpoint, so usbhid holds their HID interface until a link
// detaches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/clock.hpp"
#include "lib_desktop/env.hpp"
#include "lib_desktop/flash_commands.hpp"
#include "lib_desktop/fleet.hpp"
#include "mva/mva.hpp"
#include "mva_builder.hpp"
#include "proto/flash.hpp"
#include "real_usb.hpp"
#include "sim/boot_chip.hpp"
#include "sim/controller.hpp"

namespace {

using umock::RealUsb;
using namespace std::chrono_literals;

class TempFile {
 public:
  explicit TempFile(const std::vector<std::uint8_t>& bytes)
      : path_(std::filesystem::temp_directory_path() / ("umockdev-flash-" + std::to_string(::getpid()) + ".mva")) {
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// What a region holds, sliced from the file by hand: the payload of the first
// block of `kind`, from `skip` bytes in (the Code image starts past the 64 KiB
// FlashBoot area).
std::vector<std::uint8_t> payload(const mva::Mva& m, const std::vector<std::uint8_t>& file, std::uint8_t kind,
                                  std::uint64_t skip = 0) {
  const mva::Block* b = mva::first_block(m, kind);
  if (b == nullptr || b->payload_len <= skip) return {};
  const auto from = static_cast<std::ptrdiff_t>(b->payload_file_offset + skip);
  return {file.begin() + from, file.begin() + static_cast<std::ptrdiff_t>(b->payload_file_offset + b->payload_len)};
}

TEST_F(RealUsb, FlashWritesTheFileIntoTheChipAndTheControllerReturns) {
  sim::BootScript script;
  script.appear_delay = 50ms;
  script.return_delay = 50ms;
  auto chips = std::make_shared<sim::BootChipFactory>(script);
  sim::ControllerConfig base;
  base.interrupt_in = true;
  const auto a = bridge.add(std::make_shared<sim::Controller>(sim::with_boot_chips(chips, base)));
  ASSERT_EQ(bridge.driver(a, 0), "usbhid");

  const std::vector<std::uint8_t> file =
      tvtest::MvaBuilder().version(16).code(0x00010000, 6000).constant(0x1F0000, 5000).config(0x1FF000, 300).build();
  auto parsed = mva::parse(file);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  TempFile mva_file(file);

  tv::SteadyClock clock;
  app_lib::Env env{*backend_, clock, nullptr};
  app_lib::FlashState state;
  std::ostringstream log;
  auto report = app_lib::flash_mva(env, state, umock::UsbfsBridge::kBus, a, mva_file.path(), {}, &log);
  ASSERT_TRUE(report.ok()) << report.error() << "\n" << log.str();
  EXPECT_TRUE(report->wrote_code && report->wrote_const && report->wrote_config) << log.str();

  auto chip = chips->last();
  ASSERT_NE(chip, nullptr);
  // The reset link detached usbhid from the controller, the flash link from the bootloader.
  EXPECT_EQ(bridge.detaches(a), 1);
  const auto boot = bridge.address_of(chip.get());
  ASSERT_TRUE(boot.has_value());
  EXPECT_EQ(bridge.detaches(*boot), 1);
  EXPECT_TRUE(chip->finished());
  EXPECT_EQ(chip->protocol_errors(), std::vector<std::string>{});
  const auto regions = chip->regions();
  auto image = [&](const char* label) {
    auto it = regions.find(label);
    return it == regions.end() ? std::vector<std::uint8_t>{} : it->second.image();
  };
  EXPECT_EQ(image("Code"), payload(*parsed, file, mva::kCode, mva::kFlashBootArea));
  EXPECT_EQ(image("Const"), payload(*parsed, file, mva::kConst));
  EXPECT_EQ(image("Config"), payload(*parsed, file, mva::kConfig));

  // After the finish frame the chip leaves and the application comes back.
  std::uint8_t back = 0;
  EXPECT_TRUE(eventually([&](const std::vector<usb::UsbDev>& l) {
    if (l.size() != 1 || l[0].vendor_id != usb::kSdkVendor || l[0].address == a) return false;
    back = l[0].address;
    return true;
  }));
  EXPECT_EQ(bridge.driver(back, 0), "usbhid");
}

// Flashing a controller that is already in its bootloader: the one link
// detaches usbhid, and a refused detach ends the flash with "Resource busy"
// before anything is written.
TEST_F(RealUsb, FlashFromTheBootloaderDetachesItsDriverOrReportsItBusy) {
  const std::vector<std::uint8_t> file = tvtest::MvaBuilder().version(16).code(0x00010000, 5000).build();
  TempFile mva_file(file);
  tv::SteadyClock clock;
  app_lib::Env env{*backend_, clock, nullptr};
  app_lib::FlashState state;

  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "detach refused" : "detach allowed");
    sim::BootScript script;
    script.return_delay = std::chrono::milliseconds(50);
    auto chips = std::make_shared<sim::BootChipFactory>(script);
    sim::ControllerConfig base;
    base.interrupt_in = true;
    sim::with_boot_chips(chips, base);  // the chip comes back as such a controller
    auto chip = chips->make();
    const auto a = bridge.add(chip);
    ASSERT_EQ(bridge.driver(a, 0), "usbhid");
    if (refuse) bridge.refuse_detach(a);
    ASSERT_TRUE(shared_sees(a));

    std::ostringstream log;
    auto report = app_lib::flash_mva(env, state, umock::UsbfsBridge::kBus, a, mva_file.path(), {}, &log);
    if (refuse) {
      ASSERT_FALSE(report.ok());
      EXPECT_NE(report.error().find("Resource busy"), std::string::npos) << report.error();
      EXPECT_EQ(chip->transfers(), 0u);
      EXPECT_EQ(bridge.driver(a, 0), "usbhid");
    } else {
      ASSERT_TRUE(report.ok()) << report.error() << "\n" << log.str();
      EXPECT_TRUE(chip->finished());
      EXPECT_EQ(bridge.detaches(a), 1);
    }
    bridge.remove(a);
  }
}

// Two controllers restarting at the same time, their bootloaders told apart
// only by the port numbers libusb reads from sysfs; the second unit's chip
// comes up first.
TEST_F(RealUsb, TwoControllersFlashConcurrentlyPairedByPort) {
  std::vector<std::shared_ptr<sim::BootChipFactory>> chips;
  std::vector<std::uint8_t> ports;
  for (auto delay : {300ms, 60ms}) {
    sim::BootScript script;
    script.appear_delay = delay;
    script.return_delay = 50ms;
    chips.push_back(std::make_shared<sim::BootChipFactory>(script));
    sim::ControllerConfig base;
    base.interrupt_in = true;
    base.serial = "KL-" + std::to_string(chips.size());
    ports.push_back(static_cast<std::uint8_t>(10 + chips.size()));
    bridge.add(std::make_shared<sim::Controller>(sim::with_boot_chips(chips.back(), base)), ports.back());
  }
  const std::vector<std::uint8_t> file =
      tvtest::MvaBuilder().version(16).code(0x00010000, 6000).constant(0x1F0000, 5000).config(0x1FF000, 300).build();
  auto parsed = mva::parse(file);
  ASSERT_TRUE(parsed.ok()) << parsed.error();

  tv::SteadyClock clock;
  app_lib::Env env{*backend_, clock, nullptr};
  usb::Context* shared = nullptr;
  ASSERT_EQ(backend_->shared_context(shared), 0);
  auto list = usb::enumerate(*shared);
  ASSERT_TRUE(list.ok()) << list.error();
  auto units = app_lib::fleet_units(*list);
  ASSERT_EQ(units.size(), 2u);
  std::sort(units.begin(), units.end(), [](const auto& a, const auto& b) { return a.key.port < b.key.port; });
  EXPECT_EQ(units[0].key, (app_lib::UnitKey{"1-11", "KL-1"}));
  EXPECT_EQ(units[1].key, (app_lib::UnitKey{"1-12", "KL-2"}));

  app_lib::FleetFlash fleet(env, units);
  const auto out = fleet.run(file, *parsed, {});
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(out[i].report.ok()) << out[i].report.error();
    EXPECT_EQ(out[i].ended, "application");
    ASSERT_EQ(chips[i]->made(), 1u);
    auto chip = chips[i]->last();
    EXPECT_TRUE(chip->finished());
    EXPECT_EQ(chip->protocol_errors(), std::vector<std::string>{});
    const auto regions = chip->regions();
    ASSERT_TRUE(regions.count("Code"));
    EXPECT_EQ(regions.at("Code").image(), payload(*parsed, file, mva::kCode, mva::kFlashBootArea));
  }
}

}  // namespace
