// Many units flashed at once on the simulated bus, paired with their
// bootloaders by port path, each with its own fate.
#include "lib_desktop/fleet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "mva_builder.hpp"
#include "sim/boot_chip.hpp"
#include "sim/boot_device.hpp"

namespace {

using app_lib::json;

constexpr std::array<std::uint8_t, 4> kAll{0x55, 0x55, 0x55, 0x00};

// Collects what the fleet reports, for the tests to check afterwards. Units run at the same time
// (a later test blocks four of them at once in a hook), so both containers are changed only under
// `mu`. Tests read `done` without the lock, which holds only because run() has returned by then.
struct RecordingSink : app_lib::FleetSink {
  void on_unit_event(const app_lib::UnitKey& unit, const app_lib::UnitEvent& e) override {
    std::lock_guard lock(mu);
    // The key is the port, not the serial: two units may share a serial, and a unit in its
    // bootloader has an empty one.
    events[unit.port].emplace_back(app_lib::event_name(e), app_lib::encode(e));
  }
  void on_done(const app_lib::UnitOutcome& o) override {
    std::lock_guard lock(mu);
    done.push_back(o.key.port);
  }
  // A port that never reported gives 0: operator[] adds an empty list for it, which is also why
  // this method can't be const.
  std::size_t count(const std::string& port, const std::string& event) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& [e, p] : events[port]) n += e == event;
    return n;
  }
  std::mutex mu;
  std::map<std::string, std::vector<std::pair<std::string, json>>> events;
  std::vector<std::string> done;
};

// A simulated bus with one controller per script, the file to flash, and a sink. Scripts and chips
// count from 0 while ports and serials count from 1, so scripts[1] belongs to port 1-2 and serial
// KL-000002.
struct Fleet {
  // `model` is parsed from the member `file`, because `bytes` has been moved from by then. The
  // parse result is dereferenced unchecked, so a caller must pass bytes that parse.
  explicit Fleet(std::vector<sim::BootScript> scripts, std::vector<std::uint8_t> bytes = tvtest::small_mva())
      : fb(sim::make_fleet_bus(clock, scripts)), file(std::move(bytes)), model(*mva::parse(file)) {}
  explicit Fleet(std::size_t n) : Fleet(std::vector<sim::BootScript>(n)) {}

  // EXPECT is used because ASSERT can't return from a function with a result. If listing fails,
  // the empty vector makes the caller's own size check stop the test.
  std::vector<usb::UsbDev> devices() {
    usb::Context* ctx = nullptr;
    EXPECT_EQ(fb.bus->shared_context(ctx), 0);
    auto list = usb::enumerate(*ctx);
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<usb::UsbDev>{};
  }
  std::vector<app_lib::UnitOutcome> run(app_lib::FleetFlash& flash) { return flash.run(file, model, {}); }
  // The units are whatever is on the bus at this moment, so a test that attaches more devices or
  // needs the flash object for hooks builds its own FleetFlash and uses the overload above.
  std::vector<app_lib::UnitOutcome> run() {
    app_lib::FleetFlash flash(env, app_lib::fleet_units(devices()), &sink);
    return run(flash);
  }
  // The first two totals are zero even if a handle was closed before its interface was released.
  // The third counter catches that wrong order.
  void expect_nothing_left_open() {
    EXPECT_EQ(fb.bus->open_handles_total(), 0);
    EXPECT_EQ(fb.bus->claimed_interfaces_total(), 0);
    EXPECT_EQ(fb.bus->closed_while_claimed(), 0);
  }
  // The unit's own chip received the whole file and ended the job.
  void expect_flashed(std::size_t unit) {
    // The ASSERTs below return from this helper only, not from the calling test. They come before
    // the dereference of `chip` and before at(), which would throw for a name that isn't there.
    SCOPED_TRACE("unit " + std::to_string(unit));
    auto chip = fb.chips[unit]->last();
    ASSERT_TRUE(chip);
    EXPECT_TRUE(chip->finished());
    EXPECT_THAT(chip->protocol_errors(), ::testing::IsEmpty());
    const auto regions = chip->regions();
    ASSERT_TRUE(regions.count("Code"));
    EXPECT_TRUE(regions.at("Code").complete);
  }

  // The order of these members matters, since they are initialised as declared: `fb` is built on
  // `clock`, `model` is parsed from `file`, and `env` refers to the bus inside `fb` and to
  // `clock`.
  tv::VirtualClock clock;
  sim::FleetBus fb;
  std::vector<std::uint8_t> file;
  mva::Mva model;
  RecordingSink sink;
  // The null is the emitter that a dispatcher would be given. Fleet events reach the tests through
  // `sink` instead.
  app_lib::Env env{*fb.bus, clock, nullptr};
};

TEST(FleetUnits, EveryFamilyDeviceWithAPortIsAUnitKeyedByPortAndSerial) {
  Fleet f(2);
  f.fb.bus->attach_on({7, 2}, std::make_shared<sim::BootDevice>());
  // This device has a port too, so only the check of its family can keep it out: four devices are
  // on the bus and three units are expected.
  f.fb.bus->attach_on({5}, std::make_shared<sim::PlainDevice>(0x1234, 0x5678));
  const auto units = app_lib::fleet_units(f.devices());
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].key, (app_lib::UnitKey{"1-1", "KL-000001"}));
  EXPECT_EQ(units[1].key, (app_lib::UnitKey{"1-2", "KL-000002"}));
  EXPECT_EQ(units[2].key, (app_lib::UnitKey{"1-7.2", ""}));
  EXPECT_TRUE(units[2].in_bootloader);
}

TEST(FleetFlash, UnitsRestartingInAnyOrderArePairedWithTheirOwnBootloaders) {
  // Unit 1's bootloader comes last, unit 2's first; a foreign bootloader sits on another port all along.
  std::vector<sim::BootScript> scripts(3);
  // With 2500, 500 and 1200 ms the bootloaders appear in the order unit 2, unit 3, unit 1. Pairing
  // by order of arrival would therefore give units the wrong chips, and the delays cost no real
  // time on the virtual clock.
  scripts[0].appear_delay = std::chrono::milliseconds(2500);
  scripts[1].appear_delay = std::chrono::milliseconds(500);
  scripts[2].appear_delay = std::chrono::milliseconds(1200);
  Fleet f(scripts);
  auto units = app_lib::fleet_units(f.devices());
  ASSERT_EQ(units.size(), 3u);
  // Attached after the units were listed, so it is not a target itself. It is there while the
  // units wait for their bootloaders, and code that took any bootloader it saw would pick it up;
  // zero transfers at the end proves that nobody did.
  auto foreign = std::make_shared<sim::BootChip>(sim::BootScript{}, nullptr);
  f.fb.bus->attach_on({9}, foreign);

  app_lib::FleetFlash flash(f.env, units, &f.sink);
  const auto out = f.run(flash);
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(out[i].report.ok()) << out[i].report.error();
    EXPECT_EQ(out[i].key, units[i].key);
    EXPECT_EQ(out[i].ended, "application");
    f.expect_flashed(i);
    EXPECT_GT(f.sink.count(units[i].key.port, "flash-progress"), 0u);
  }
  EXPECT_EQ(foreign->transfers(), 0u);
  EXPECT_EQ(f.sink.done.size(), 3u);
  f.expect_nothing_left_open();
}

TEST(FleetFlash, TwoUnitsWithTheSameSerialArePairedByPort) {
  tv::VirtualClock clock;
  sim::Bus bus(clock, 1);
  std::vector<std::shared_ptr<sim::BootChipFactory>> chips;
  // Both controllers hang behind port 2, so their paths differ only in the last step: {2, 3}
  // becomes "1-2.3" and {2, 4} becomes "1-2.4". Each has its own chip factory, so made() shows
  // whose bootloader was started.
  for (std::uint8_t port : {3, 4}) {
    chips.push_back(std::make_shared<sim::BootChipFactory>());
    sim::ControllerConfig same;
    same.serial = "KL-SAME";
    bus.attach_on({2, port}, std::make_shared<sim::Controller>(sim::with_boot_chips(chips.back(), same)));
  }
  app_lib::Env env{bus, clock, nullptr};
  usb::Context* ctx = nullptr;
  ASSERT_EQ(bus.shared_context(ctx), 0);
  const auto units = app_lib::fleet_units(*usb::enumerate(*ctx));
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].key, (app_lib::UnitKey{"1-2.3", "KL-SAME"}));
  EXPECT_EQ(units[1].key, (app_lib::UnitKey{"1-2.4", "KL-SAME"}));

  const auto file = tvtest::small_mva();
  app_lib::FleetFlash flash(env, units);
  const auto out = flash.run(file, *mva::parse(file), {});
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(out[i].report.ok()) << out[i].report.error();
    EXPECT_EQ(out[i].ended, "application");
    ASSERT_EQ(chips[i]->made(), 1u);  // one chip each: nobody took the other's bootloader
    EXPECT_TRUE(chips[i]->last()->finished());
  }
  EXPECT_EQ(bus.open_handles_total(), 0);
}

// Unit 2 fails at each of its chip's transfers in turn; units 1 and 3 always
// finish. (A failed finish frame, the last transfer, is no error of the job.)
TEST(FleetFlash, OneUnitFailingAtAnyTransferLeavesTheOthersAlone) {
  // A fault-free run of a single unit counts the transfers of one job, which sets the range of the
  // sweep below. Unit 2 uses the same file and default options, so index k names the same step of
  // its job.
  std::uint64_t transfers = 0;
  {
    Fleet clean(1);
    ASSERT_TRUE(clean.run()[0].report.ok());
    transfers = clean.fb.chips[0]->last()->transfers();
  }
  // Without this floor, a count of zero would skip the loop and the test would pass having checked
  // nothing.
  ASSERT_GT(transfers, 20u);
  for (std::uint64_t k = 0; k < transfers; ++k) {
    SCOPED_TRACE("failing transfer " + std::to_string(k));
    std::vector<sim::BootScript> scripts(3);
    scripts[1].fault = sim::BootScript::Fault{k, LIBUSB_ERROR_PIPE, false};
    Fleet f(scripts);
    const auto out = f.run();
    ASSERT_EQ(out.size(), 3u);
    // Indexes start at 0, so the last transfer is transfers - 1. With 30 transfers, k = 28 must
    // fail the job and k = 29 is left unchecked for unit 2, while its neighbours are checked in
    // both rounds.
    if (k + 1 < transfers) {
      ASSERT_FALSE(out[1].report.ok());
      EXPECT_EQ(out[1].ended, "bootloader");
    }
    for (std::size_t i : {0u, 2u}) {
      ASSERT_TRUE(out[i].report.ok()) << out[i].report.error();
      EXPECT_EQ(out[i].ended, "application");
      f.expect_flashed(i);
    }
    f.expect_nothing_left_open();
  }
}

TEST(FleetFlash, AnUnpluggedUnitEndsAbsentWhileTheOthersFinish) {
  std::vector<sim::BootScript> scripts(3);
  // Here the flag is true and the libusb code 0: the device is pulled at transfer 12 instead of
  // answering with an error. The sweep above requires more than 20 transfers for a job, so this
  // falls inside it.
  scripts[2].fault = sim::BootScript::Fault{12, 0, true};
  Fleet f(scripts);
  const auto out = f.run();
  ASSERT_FALSE(out[2].report.ok());
  EXPECT_EQ(out[2].report.err().kind, tv::ErrorKind::Usb);
  EXPECT_EQ(out[2].ended, "absent");
  for (std::size_t i : {0u, 1u}) {
    ASSERT_TRUE(out[i].report.ok()) << out[i].report.error();
    f.expect_flashed(i);
  }
  f.expect_nothing_left_open();
}

// Every unit is held at its 3rd cancel check until all are there; then
// cancel_all (as Ctrl-C does) stops each one in its bootloader.
TEST(FleetFlash, CancelAllInTheMiddleStopsEveryUnitInItsBootloader) {
  Fleet f(4);
  app_lib::FleetFlash flash(f.env, app_lib::fleet_units(f.devices()), &f.sink);
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> checks;
  int waiting = 0;
  // The hook runs on the thread of the unit it is called for, so blocking in it holds that unit
  // alone. The counters are shared by all four and need `mu`.
  flash.on_cancel_check = [&](const app_lib::UnitKey& k) {
    std::unique_lock lock(mu);
    if (++checks[k.port] != 3) return;
    // The 4 must equal the number of units, or the waiting ones would never wake. The last to
    // arrive cancels before it notifies and still holds `mu`, so no unit can leave its third check
    // before the cancel is set.
    if (++waiting == 4) {
      flash.cancel_all();
      cv.notify_all();
    } else {
      cv.wait(lock, [&] { return waiting == 4; });
    }
  };
  const auto out = f.run(flash);
  for (const auto& o : out) {
    SCOPED_TRACE(o.key.port);
    ASSERT_FALSE(o.report.ok());
    EXPECT_EQ(o.report.err().kind, tv::ErrorKind::Cancelled);
    EXPECT_EQ(o.report.error(), "Upload cancelled");
    EXPECT_EQ(o.ended, "bootloader");
  }
  f.expect_nothing_left_open();
}

TEST(FleetFlash, CancellingOneUnitByPortLeavesTheOthersRunning) {
  Fleet f(3);
  app_lib::FleetFlash flash(f.env, app_lib::fleet_units(f.devices()), &f.sink);
  // No unit has port 1-9, so cancel() reports that it found nothing to stop.
  EXPECT_FALSE(flash.cancel("1-9"));
  flash.on_cancel_check = [&](const app_lib::UnitKey& k) {
    // The cancel comes from inside the unit's own check and is repeated if that unit checks again,
    // so cancel() has to accept both.
    if (k.port == "1-2") flash.cancel("1-2");
  };
  const auto out = f.run(flash);
  EXPECT_TRUE(out[0].report.ok());
  ASSERT_FALSE(out[1].report.ok());
  EXPECT_EQ(out[1].report.err().kind, tv::ErrorKind::Cancelled);
  EXPECT_EQ(out[1].report.error(), "Upload cancelled");
  EXPECT_TRUE(out[2].report.ok());
}

// Unit 1-2 ends each way in turn; a unit counts as flashed only when it runs
// its application again on its port. A unit selected in its bootloader is
// followed there and read when it is back.
TEST(FleetFlash, OnlyAUnitBackInItsApplicationSucceeds) {
  // `script` applies to unit 1-2 alone, but `options` go to the whole fleet. That is why the
  // neighbours of the dry run are expected in their bootloaders as well.
  struct Case {
    const char* name;
    sim::BootScript script;  // of unit 1-2
    proto::FlashOptions options;
    bool ok;
    const char* ended;
    const char* serial;  // read where it ended
  };
  sim::BootScript nothing;
  nothing.basic = {{{0, 0, 0, 0}, {}}};
  sim::BootScript never_back;
  never_back.return_delay = std::chrono::minutes(1);
  sim::BootScript recovery;
  recovery.in_bootloader = true;
  const std::vector<Case> cases = {
      {"the chip asks for nothing", nothing, {}, false, "bootloader", ""},
      {"it never comes back", never_back, {}, false, "absent", ""},
      {"recovery unit", recovery, {}, true, "application", "KL-000002"},
      {"dry run", {}, {.dry_run = true}, true, "bootloader", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<sim::BootScript> scripts(3);
    scripts[1] = c.script;
    Fleet f(scripts);
    const auto units = app_lib::fleet_units(f.devices());
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[1].in_bootloader, c.script.in_bootloader);
    app_lib::FleetFlash flash(f.env, units, &f.sink);
    const auto out = flash.run(f.file, f.model, c.options);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].report.ok(), c.ok) << (out[1].report.ok() ? "" : out[1].report.error());
    // Both failures carry the same kind and text, although one unit is still in its bootloader and
    // the other is gone. Only `ended` tells them apart.
    if (!c.ok) {
      EXPECT_EQ(out[1].report.err().kind, tv::ErrorKind::NotRunning);
      EXPECT_EQ(out[1].report.error(), "the unit did not come back to its application");
    }
    EXPECT_EQ(app_lib::mode_name(out[1].ended), std::string(c.ended));
    // The serial is filled in only for the unit that is back in its application. The dry run
    // succeeds too, yet ends in the bootloader and leaves it empty.
    EXPECT_EQ(out[1].serial, c.serial);
    for (std::size_t i : {0u, 2u}) {
      ASSERT_TRUE(out[i].report.ok()) << out[i].report.error();
      EXPECT_EQ(out[i].ended, c.options.dry_run ? "bootloader" : "application");
    }
    f.expect_nothing_left_open();
  }
}

TEST(FleetFlash, ABootloaderThatNeverComesTimesOutForThatUnitOnly) {
  std::vector<sim::BootScript> scripts(2);
  // The controller resets and leaves the bus but nothing takes its place, so the port ends up
  // empty and the unit counts as absent.
  scripts[0].appears_after_reset = false;
  Fleet f(scripts);
  const auto out = f.run();
  ASSERT_FALSE(out[0].report.ok());
  EXPECT_EQ(out[0].report.err().kind, tv::ErrorKind::Timeout);
  // The page explains this text; the fleet must give the same one as a single flash.
  EXPECT_EQ(out[0].report.error(), "Timeout: không thấy bootloader 0000:2244 sau khi reset.");
  EXPECT_EQ(out[0].ended, "absent");
  EXPECT_TRUE(out[1].report.ok());
  f.expect_nothing_left_open();
}

}  // namespace
