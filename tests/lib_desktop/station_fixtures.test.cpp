// Event streams of real station runs through the dispatcher on the simulated
// line, in virtual time, kept in tests/fixtures as JSON lines for the page's
// tests. Eight units run at once on threads of their own, so the interleaving
// of units and where the clock splits their events differ from run to run:
// the check compares what must not change (each unit's states and steps in
// order, its record, its error, the answer and the run's last counts) with the
// committed file; TONVALE_UPDATE_FIXTURES=1 records the files anew.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recorded.hpp"
#include "sim/controller.hpp"
#include "station_rig.hpp"

#ifndef TONVALE_FIXTURES_DIR
#error "TONVALE_FIXTURES_DIR must name tests/fixtures"
#endif

namespace {

using app_lib::json;
using stationtest::Rig;

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::strict);
}

// The stream as it was emitted, with the command's answer where it came back.
std::vector<std::string> lines_of(const std::vector<stationtest::Event>& events, const json& answer,
                                  std::size_t answered_after) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i == answered_after) out.push_back(dump(json{{"answer", answer}}));
    out.push_back(dump(json{{"event", events[i].name}, {"payload", events[i].payload}}));
  }
  if (answered_after >= events.size()) out.push_back(dump(json{{"answer", answer}}));
  return out;
}

// What a recording must keep however the threads interleave.
json lasting(const std::vector<std::string>& lines) {
  std::map<std::string, json> units;
  json answer, last_run;
  for (const auto& text : lines) {
    const json line = json::parse(text);
    if (line.contains("answer")) {
      answer = line["answer"];
      continue;
    }
    const json& p = line["payload"];
    if (line["event"] == "station-run") {
      last_run = p;
      continue;
    }
    json& u = units[p["unit"]["port"].get<std::string>()];
    if (line["event"] == "station-done") {
      json record = p["record"];
      record.erase("duration_ms");
      u["record"] = record;
      u["error"] = p["error"];
      continue;
    }
    if (!u.contains("states") || u["states"].back() != p["state"]) u["states"].push_back(p["state"]);
    for (const auto& s : p["steps"])
      u["steps"].push_back(fmt::format("{}/{}", s["step"].get<std::string>(), s["state"].get<std::string>()));
  }
  json out = json::object();
  out["answer"] = answer;
  out["units"] = units;
  out["last_run"] = last_run;
  return out;
}

void check(const char* name, const std::vector<std::string>& fresh) {
  const std::string path = fmt::format("{}/{}.jsonl", TONVALE_FIXTURES_DIR, name);
  if (tvtest::updating_fixtures()) {
    tvtest::check_recorded(path, fresh);
    return;
  }
  const auto kept = tvtest::read_lines(path);
  ASSERT_FALSE(kept.empty()) << path << " is missing: run with TONVALE_UPDATE_FIXTURES=1";
  EXPECT_EQ(lasting(fresh).dump(1), lasting(kept).dump(1))
      << path << " differs from a fresh run (TONVALE_UPDATE_FIXTURES=1 records it anew)";
}

TEST(StationFixtures, EightUnitsOneFailing) {
  std::vector<sim::BootScript> scripts(8);
  // The third unit's chip refuses a chunk report halfway through its code.
  scripts[2].fault = sim::BootScript::Fault{12, -9, false};
  Rig rig(scripts, "station-8-one-fails");
  const auto a = rig.call("station_start", rig.start_args());
  ASSERT_TRUE(a.ok) << a.body;
  const std::size_t answered_after = rig.events.all().size();
  ASSERT_TRUE(rig.events.wait_run_end());
  const auto lines = lines_of(rig.events.all(), json::parse(a.body), answered_after);
  const json last = lasting(lines);
  ASSERT_EQ(last["last_run"]["passed"], 7);
  ASSERT_EQ(last["last_run"]["failed"], 1);
  ASSERT_EQ(last["units"]["1-3"]["record"]["outcome"], "failed");
  check("station-8-one-fails", lines);
}

// Two units on the line at the start; two more are plugged in later, in
// virtual time, while the station waits in auto mode.
TEST(StationFixtures, AutoRunWithArrivals) {
  Rig rig(2, "station-auto-arrivals");
  std::vector<std::shared_ptr<sim::BootChipFactory>> plugged;
  std::atomic<bool> done{false};
  const auto plug_in = [&](std::uint8_t port) {
    auto chips = std::make_shared<sim::BootChipFactory>();
    sim::ControllerConfig base;
    base.serial = fmt::format("KL-{:06}", port);
    rig.fb.bus->attach_on({port}, std::make_shared<sim::Controller>(sim::with_boot_chips(chips, base)));
    plugged.push_back(std::move(chips));
  };
  const auto until = [&](tv::Duration at) {
    while (!done && rig.clock.now() < at) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !done;
  };
  std::thread plug([&] {
    for (const std::uint8_t port : {3, 4}) {
      if (!until(std::chrono::seconds(2 * port))) return;
      plug_in(port);
    }
    // The unit on 1-3 is taken off the fixture once flashed and plugged in
    // again: it is a new unit to the station and gets its own row.
    const bool flashed = rig.events.wait([](const std::vector<stationtest::Event>& all) {
      return std::any_of(all.begin(), all.end(), [](const stationtest::Event& e) {
        return e.name == "station-done" && e.payload["unit"]["port"] == "1-3";
      });
    });
    if (!flashed || done) return;
    if (auto on = rig.fb.bus->device_on({3})) rig.fb.bus->unplug(*on);
    if (!until(rig.clock.now() + std::chrono::seconds(2))) return;
    plug_in(3);
  });
  const auto a = rig.call("station_start", rig.start_args({{"auto", true}}));
  const std::size_t answered_after = rig.events.all().size();
  const bool five = rig.events.wait([](const std::vector<stationtest::Event>& all) {
    for (const auto& e : all)
      if (e.name == "station-run" && e.payload["total"] == 5) return true;
    return false;
  });
  rig.call("station_stop");
  const bool ended = rig.events.wait_run_end();
  done = true;
  plug.join();
  ASSERT_TRUE(a.ok) << a.body;
  ASSERT_TRUE(five && ended);
  const auto lines = lines_of(rig.events.all(), json::parse(a.body), answered_after);
  ASSERT_EQ(lasting(lines)["last_run"]["passed"], 5);
  check("station-auto-arrivals", lines);
}

}  // namespace
