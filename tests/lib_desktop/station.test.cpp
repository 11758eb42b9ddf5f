// The station on the simulated bus and the virtual clock: units attached and
// arriving are each flashed once until they leave the bus, one unit's fate
// touches no other, and a unit someone else holds is left alone.
#include "lib_desktop/station.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <map>
#include <mutex>
#include <thread>

#include "common/sha256.hpp"
#include "mva_builder.hpp"
#include "sim/boot_chip.hpp"

namespace {

using namespace std::chrono_literals;

// Keeps all that the station reports, for the tests to check after wait(). Units report from their
// own threads, so every callback takes the mutex before it touches the records.
struct Sink : app_lib::StationSink {
  void on_unit_event(const app_lib::UnitKey& unit, const app_lib::UnitEvent& e) override {
    std::lock_guard lock(mu);
    // Only changes of step are kept; other kinds of unit event are dropped.
    if (const auto* s = std::get_if<app_lib::UnitStep>(&e)) states[unit.port].push_back(*s);
  }
  void on_done(const app_lib::UnitOutcome& o) override {
    std::function<void(const app_lib::UnitOutcome&)> hook;
    {
      std::lock_guard lock(mu);
      done.push_back(o.key.port);
      // A pass has no error kind, so it is entered as Other. Tell a pass from a failure by
      // `passed`, not by this map.
      outcomes.emplace(o.key.port, o.report ? tv::ErrorKind::Other : o.report.err().kind);
      passed[o.key.port] += o.report.ok();
      // Copied under the lock but called after it is released. A hook that calls flashed() would
      // otherwise deadlock, since the mutex is not recursive.
      hook = after_done;
    }
    if (hook) hook(o);
  }
  void on_run(const app_lib::StationRun& r) override {
    // Sleeps before taking the lock, so a later report sent from another thread would have time to
    // overtake this one if the station let two reports go out at once.
    if (slow_runs && r.running) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(mu);
    runs.push_back(r);
  }
  // Counts the times a unit on this port ended, failures and cancellations included.
  std::size_t flashed(const std::string& port) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(done.begin(), done.end(), port));
  }
  std::mutex mu;
  // Keyed by port, so a unit plugged in again adds to the list of the one that was there before.
  std::map<std::string, std::vector<app_lib::UnitStep>> states;
  std::vector<std::string> done;
  std::multimap<std::string, tv::ErrorKind> outcomes;
  std::map<std::string, int> passed;
  std::vector<app_lib::StationRun> runs;
  std::function<void(const app_lib::UnitOutcome&)> after_done;
  bool slow_runs = false;  // a report of a running station lingers on its way in
};

// A whole simulated line: clock, bus, sink and the station that works on them.
struct Line {
  // One chip script for each unit attached from the start; `changes` adds the units that arrive
  // later.
  explicit Line(std::vector<sim::BootScript> scripts, const sim::BootScript& changes = {})
      : fb(sim::make_fleet_bus(clock, scripts)) {
    sim::add_arrivals(fb, changes);
  }
  explicit Line(std::size_t n, const sim::BootScript& changes = {}) : Line(std::vector<sim::BootScript>(n), changes) {}

  // Sets the scan interval to 500 ms whatever the caller's config says, so the tests' times relate
  // to a known number of scans.
  tv::Result<std::vector<app_lib::FleetUnit>> start(app_lib::StationConfig cfg) {
    cfg.poll = 500ms;
    return station.start(file, *mva::parse(file), std::move(cfg));
  }
  // Auto mode has no end of its own: the line stops at `when` on the virtual clock.
  void stop_at(std::chrono::nanoseconds when) {
    // The check runs when something sleeps on the virtual clock, so the stop comes at the first
    // sleep at or after `when`, and is repeated at later ones.
    clock.set_on_sleep([this, when](std::chrono::nanoseconds now, std::chrono::nanoseconds) {
      if (now >= when) station.stop();
    });
  }
  // Call it after wait(); while units are being flashed, open handles are normal.
  void expect_nothing_left_open() {
    EXPECT_EQ(fb.bus->open_handles_total(), 0);
    EXPECT_EQ(fb.bus->claimed_interfaces_total(), 0);
  }

  // The order of these members matters: the bus is built on the clock, env refers to both, and the
  // station takes env and the sink. Destruction runs backwards, so the station goes first, while
  // all it uses still exists.
  tv::VirtualClock clock;
  sim::FleetBus fb;
  std::vector<std::uint8_t> file = tvtest::small_mva();
  app_lib::Env env{*fb.bus, clock, nullptr};
  Sink sink;
  app_lib::Station station{env, sink};
};

app_lib::StationConfig auto_mode() {
  app_lib::StationConfig c;
  c.auto_mode = true;
  return c;
}

TEST(Station, EveryAttachedUnitIsFlashedOnceAndNeverAgainWhileItStaysAttached) {
  Line line(3);
  // 120 s at one scan every 500 ms gives the station some 240 chances to take a finished unit
  // again.
  line.stop_at(120s);
  auto started = line.start(auto_mode());
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->size(), 3u);
  line.station.wait();
  for (const char* port : {"1-1", "1-2", "1-3"}) EXPECT_EQ(line.sink.flashed(port), 1u) << port;
  // The chips' own count confirms the result without relying on the sink.
  for (const auto& chips : line.fb.chips) EXPECT_EQ(chips->made(), 1u);
  const auto run = line.station.status();
  EXPECT_FALSE(run.running);
  EXPECT_EQ(run.passed, 3u);
  EXPECT_EQ(run.total, 3u);
  EXPECT_EQ(run.reason, std::optional<std::string>(app_lib::kStopStopped));
  // Started, three units ended, stopped; the last says the run is over.
  ASSERT_FALSE(line.sink.runs.empty());
  EXPECT_TRUE(line.sink.runs.front().running);
  EXPECT_FALSE(line.sink.runs.back().running);
  line.expect_nothing_left_open();
}

// Units end on their own threads; a report taken earlier must never reach the
// sink after a later one, or the page would show a finished run as running.
TEST(Station, TheSinkHearsTheRunInOrderWithItsEndLast) {
  // Sixteen units ending on their own threads give reports many chances to cross.
  Line line(16);
  line.sink.slow_runs = true;
  ASSERT_TRUE(line.start({}).ok());
  line.station.wait();
  const auto& runs = line.sink.runs;
  ASSERT_FALSE(runs.empty());
  // Equal totals are allowed, as not every report follows the end of a unit.
  for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_LE(runs[i - 1].total, runs[i].total) << i;
  EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](const auto& r) { return !r.running; }), 1);
  EXPECT_FALSE(runs.back().running);
  EXPECT_EQ(runs.back().total, 16u);
}

TEST(Station, AUnitUnpluggedAndPluggedInAgainIsFlashedAgain) {
  Line line(2);
  // The first time unit 1-1 ends it is pulled out, and put back half a minute later.
  std::once_flag once;
  std::shared_ptr<sim::BootChipFactory> replugged;  // kept for the replugged controller's restarts
  line.sink.after_done = [&](const app_lib::UnitOutcome& o) {
    if (o.key.port != "1-1") return;
    // The hook runs again when the replugged unit ends; without the flag that unit would be pulled
    // out too, and the cycle would go on.
    std::call_once(once, [&] {
      line.fb.bus->unplug(*line.fb.bus->device_on({1}));
      replugged = std::make_shared<sim::BootChipFactory>();
      sim::ControllerConfig same;
      // The serial is the same as before, so what makes the unit due again is that it left the
      // bus, not a new identity.
      same.serial = "KL-000001";
      line.fb.bus->attach_on_after({1}, 30s, std::make_shared<sim::Controller>(sim::with_boot_chips(replugged, same)));
    });
  };
  line.stop_at(300s);
  ASSERT_TRUE(line.start(auto_mode()).ok());
  line.station.wait();
  EXPECT_EQ(line.sink.flashed("1-1"), 2u);
  EXPECT_EQ(line.sink.flashed("1-2"), 1u);
  // Two passes on 1-1 and one on 1-2. The lambda lists each outcome by port if the count is wrong.
  EXPECT_EQ(line.station.status().passed, 3u) << [&] {
    std::string kinds;
    for (const auto& [port, kind] : line.sink.outcomes) kinds += port + ":" + tv::kind_name(kind) + " ";
    return kinds;
  }();
}

TEST(Station, UnitsArrivingOnTheVirtualClockAreFlashedAndCountStopsTheRun) {
  sim::BootScript changes;
  // The second unit has no serial of its own and arrives already in its bootloader.
  changes.arrivals = {{5s, "1-4", "KL-ARRIVED", false}, {9s, "1-5", std::nullopt, true}};
  Line line(0, changes);
  auto cfg = auto_mode();
  // The count is the only thing that ends this run, as no stop is set on the clock: a missed
  // arrival would leave wait() hanging.
  cfg.count = 2;
  auto started = line.start(cfg);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_TRUE(started->empty());
  line.station.wait();
  EXPECT_EQ(line.sink.flashed("1-4"), 1u);
  EXPECT_EQ(line.sink.flashed("1-5"), 1u);
  const auto run = line.station.status();
  EXPECT_EQ(run.passed, 2u);
  EXPECT_EQ(run.reason, std::optional<std::string>(app_lib::kStopCount));
  // The unit that came in its bootloader went straight to flashing.
  EXPECT_EQ(line.sink.states["1-5"].front(), app_lib::UnitStep::Flashing);
  EXPECT_EQ(line.sink.states["1-4"].front(), app_lib::UnitStep::Resetting);
  line.expect_nothing_left_open();
}

TEST(Station, CountStartsNoMoreUnitsThanItWillTake) {
  Line line(4);
  auto cfg = auto_mode();
  cfg.count = 2;
  auto started = line.start(cfg);
  ASSERT_TRUE(started.ok());
  // The limit already holds at the start: two of the four attached units are taken, and the chips
  // of the other two are never made.
  EXPECT_EQ(started->size(), 2u);
  line.station.wait();
  EXPECT_EQ(line.station.status().total, 2u);
  EXPECT_EQ(line.fb.chips[2]->made() + line.fb.chips[3]->made(), 0u);
}

TEST(Station, CancellingOneUnitLeavesTheOthersToFinish) {
  Line line(3);
  // Cancels from inside the unit's own check, so the cancel lands while 1-2 is running, whatever
  // the timing of the threads.
  line.station.on_cancel_check = [&](const app_lib::UnitKey& k) {
    if (k.port == "1-2") line.station.cancel("1-2");
  };
  EXPECT_FALSE(line.station.cancel("1-2"));  // nothing runs yet
  ASSERT_TRUE(line.start({}).ok());
  line.station.wait();
  const auto run = line.station.status();
  EXPECT_EQ(run.passed, 2u);
  // A cancelled unit counts as failed, yet the run still ends as finished, because only the unit
  // was stopped.
  EXPECT_EQ(run.failed, 1u);
  EXPECT_EQ(run.reason, std::optional<std::string>(app_lib::kStopFinished));
  EXPECT_EQ(line.sink.outcomes.find("1-2")->second, tv::ErrorKind::Cancelled);
  EXPECT_EQ(line.sink.states["1-2"].back(), app_lib::UnitStep::Cancelled);
  line.expect_nothing_left_open();
}

TEST(Station, AFailingUnitDisturbsNoOtherAndIsNotRetriedWhileAttached) {
  std::vector<sim::BootScript> scripts(3);
  // Transfer 5 of the middle unit fails with a pipe error, and the unit stays on the bus, where
  // later scans keep finding it.
  scripts[1].fault = sim::BootScript::Fault{5, LIBUSB_ERROR_PIPE, false};
  Line line(scripts);
  line.stop_at(120s);
  ASSERT_TRUE(line.start(auto_mode()).ok());
  line.station.wait();
  EXPECT_EQ(line.sink.passed["1-1"], 1);
  EXPECT_EQ(line.sink.passed["1-3"], 1);
  EXPECT_EQ(line.sink.flashed("1-2"), 1u);  // left in its bootloader, never taken again
  EXPECT_EQ(line.sink.outcomes.find("1-2")->second, tv::ErrorKind::Usb);
  EXPECT_EQ(line.station.status().failed, 1u);
}

TEST(Station, AUnitRefusedByTheClaimIsBusyUntilItIsGranted) {
  tv::VirtualClock clock;
  sim::FleetBus fb = sim::make_fleet_bus(clock, 2);
  app_lib::Env env{*fb.bus, clock, nullptr};
  Sink sink;
  std::mutex mu;
  bool granted = false;
  std::vector<std::string> claimed, released;
  // Built by hand because Line passes no claim and release callbacks.
  app_lib::Station station(
      env, sink,
      [&](const std::string& port) {
        std::lock_guard lock(mu);
        // A refusal is not recorded, so `claimed` lists grants only.
        if (port == "1-2" && !granted) return false;
        claimed.push_back(port);
        return true;
      },
      [&](const std::string& port) {
        std::lock_guard lock(mu);
        released.push_back(port);
      });
  // The port is granted from 30 s on, after many refused scans. The lock is dropped before stop()
  // is called, since the release callback takes the same mutex.
  clock.set_on_sleep([&](std::chrono::nanoseconds now, std::chrono::nanoseconds) {
    if (now >= 30s) {
      std::lock_guard lock(mu);
      granted = true;
    }
    if (now >= 200s) station.stop();
  });
  const auto file = tvtest::small_mva();
  auto cfg = auto_mode();
  cfg.poll = 500ms;
  auto started = station.start(file, *mva::parse(file), cfg);
  ASSERT_TRUE(started.ok());
  // Only units whose claim was granted are in the answer; 1-2 joins later.
  ASSERT_EQ(started->size(), 1u);
  EXPECT_EQ(started->front().key.port, "1-1");
  station.wait();
  // Told once, however many scans found it still held.
  EXPECT_EQ(std::count(sink.states["1-2"].begin(), sink.states["1-2"].end(), app_lib::UnitStep::Busy), 1);
  EXPECT_EQ(sink.flashed("1-2"), 1u);
  // Each port is claimed and given back exactly once. The order is left open because the units run
  // side by side.
  EXPECT_THAT(claimed, ::testing::UnorderedElementsAre("1-1", "1-2"));
  EXPECT_THAT(released, ::testing::UnorderedElementsAre("1-1", "1-2"));
}

TEST(Station, ARefusedFileOrASecondStartTouchesNoUnit) {
  Line line(2);
  auto cfg = auto_mode();
  cfg.expect.sha256 = std::string(64, '0');
  auto refused = line.start(cfg);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().kind, tv::ErrorKind::FileRefused);
  // The refusal comes before any USB transfer.
  EXPECT_EQ(line.fb.bus->transfer_count(), 0u);
  EXPECT_FALSE(line.station.status().running);

  // With the right digest the same station starts, so a refused start leaves nothing behind that
  // blocks the next.
  cfg.expect.sha256 = tv::sha256_hex(line.file);
  ASSERT_TRUE(line.start(cfg).ok());
  auto second = line.start(cfg);  // auto mode runs until stopped
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.err().kind, tv::ErrorKind::Busy);
  // Set only after the second start, so the first run cannot have been stopped before it. If the
  // clock is already past 60 s, the next sleep stops the run.
  line.stop_at(60s);
  line.station.wait();
  EXPECT_EQ(line.station.status().passed, 2u);
}

}  // namespace
