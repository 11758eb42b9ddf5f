// The window's station commands through the real dispatcher on a simulated
// line: the production log, the claims shared with the Flash panel, the
// refusals, and the window closing on a running station.
#include "lib_desktop/station_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/messages.hpp"
#include "common/sha256.hpp"
#include "lib_desktop/flash_commands.hpp"
#include "station_rig.hpp"

namespace {

using app_lib::json;
using stationtest::Rig;

const std::vector<std::string> kRecordKeys = {
    "time",         "station",     "tool_version", "operator", "work_order", "port",    "serial_before",
    "serial_after", "file",        "size",         "crc",      "sha256",     "version", "chip",
    "options",      "duration_ms", "outcome",      "kind",     "error",      "hint",    "ended"};

std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(StationCommands, EachUnitIsLoggedAndReportedOnceAndTheRunEndsWithItsCounts) {
  Rig rig(3, "station-three");
  const auto a = rig.call("station_start", rig.start_args());
  ASSERT_TRUE(a.ok) << a.body;
  const json answer = json::parse(a.body);
  ASSERT_EQ(answer["units"].size(), 3u);
  EXPECT_EQ(answer["units"][0], (json{{"port", "1-1"}, {"serial", "KL-000001"}, {"inBootloader", false}}));
  ASSERT_TRUE(rig.events.wait_run_end());

  const auto lines = rig.log_lines();
  ASSERT_EQ(lines.size(), 3u);
  const auto done = rig.events.named("station-done");
  ASSERT_EQ(done.size(), 3u);
  std::set<std::string> ports;
  for (const auto& line : lines) {
    SCOPED_TRACE(line.dump());
    EXPECT_EQ(keys_of(line), kRecordKeys);
    EXPECT_EQ(line["outcome"], "passed");
    EXPECT_EQ(line["serial_before"], line["serial_after"]);
    EXPECT_EQ(line["operator"], "Lan");
    EXPECT_EQ(line["work_order"], "WO-22");
    EXPECT_EQ(line["station"], "bench-1");
    EXPECT_EQ(line["ended"], "application");
    ports.insert(line["port"].get<std::string>());
    // The page gets the very line the log holds.
    const auto same = std::find_if(done.begin(), done.end(), [&](const json& d) { return d["record"] == line; });
    ASSERT_NE(same, done.end());
    EXPECT_TRUE((*same)["error"].is_null());
  }
  EXPECT_EQ(ports, (std::set<std::string>{"1-1", "1-2", "1-3"}));
  const json last = rig.events.named("station-run").back();
  EXPECT_EQ(last["running"], false);
  EXPECT_EQ(last["passed"], 3);
  EXPECT_EQ(last["failed"], 0);
  EXPECT_EQ(last["total"], 3);
  EXPECT_TRUE(last["message"].is_null());

  // A page that reloads reads the same ending back.
  const auto s = rig.call("station_status");
  ASSERT_TRUE(s.ok);
  const json status = json::parse(s.body);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["total"], 3);
  ASSERT_EQ(status["units"].size(), 3u);
  for (const auto& u : status["units"]) EXPECT_EQ(u["state"], "done");

  // Each unit's "station-done" follows its last "station-unit".
  std::set<std::string> ended;
  for (const auto& e : rig.events.all()) {
    if (e.name == "station-unit") {
      EXPECT_FALSE(ended.count(e.payload["unit"]["port"])) << e.payload.dump();
    }
    if (e.name == "station-done") ended.insert(e.payload["unit"]["port"].get<std::string>());
  }
}

// A line never flashes units it cannot log: the first line that cannot be
// written stops an auto run, which would otherwise wait for units for good.
TEST(StationCommands, ALogLineThatCannotBeWrittenStopsTheRun) {
  Rig rig(std::vector<sim::BootScript>(2), "station-full", [](const std::string&) -> tv::Result<tv::Fd> {
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return tv::err("no /dev/full");
    return tv::Fd(fd);
  });
  const auto a = rig.call("station_start", rig.start_args({{"auto", true}}));
  ASSERT_TRUE(a.ok) << a.body;
  ASSERT_TRUE(rig.events.wait_run_end());
  const json last = rig.events.named("station-run").back();
  EXPECT_EQ(last["reason"], "log-failed");
  EXPECT_EQ(last["message"], tv::msg::log_write_failed("No space left on device"));
  EXPECT_LE(last["total"].get<int>(), 2);
}

TEST(StationCommands, TheFlashPanelAndTheStationNeverShareAUnit) {
  Rig rig(3, "station-claims");
  app_lib::PortClaims& claims = *rig.dispatcher->flash_state().claims;

  // The Flash panel is flashing the unit on 1-2: the station leaves it alone and says why.
  ASSERT_TRUE(claims.claim("1-2", app_lib::Holder::Flash));
  ASSERT_TRUE(rig.call("station_start", rig.start_args({{"ports", {"1-1", "1-2"}}})).ok);
  ASSERT_TRUE(rig.events.wait([](const std::vector<stationtest::Event>& all) {
    return std::any_of(all.begin(), all.end(), [](const stationtest::Event& e) {
      return e.name == "station-done" && e.payload["unit"]["port"] == "1-1";
    });
  }));
  rig.call("station_stop");
  ASSERT_TRUE(rig.events.wait_run_end());
  EXPECT_EQ(rig.fb.chips[1]->made(), 0u);
  bool told = false;
  for (const auto& u : rig.events.named("station-unit")) {
    if (u["unit"]["port"] != "1-2") continue;
    EXPECT_EQ(u["state"], "busy");
    for (const auto& l : u["log"]) told = told || l["msg"] == tv::msg::flash_holds("1-2");
  }
  EXPECT_TRUE(told);
  claims.release("1-2", app_lib::Holder::Flash);

  // The station holds 1-3: the Flash panel's flash is refused before any reset.
  ASSERT_TRUE(claims.claim("1-3", app_lib::Holder::Station));
  const auto at = rig.fb.at[2];
  const auto f = rig.call("flash_mva", {{"bus", at.bus},
                                        {"address", at.address},
                                        {"path", rig.path},
                                        {"options", json::object()},
                                        {"expect", {{"size", rig.file.size()}, {"crc", rig.model.crc_computed}}}});
  ASSERT_FALSE(f.ok);
  EXPECT_EQ(f.kind, tv::ErrorKind::Busy);
  EXPECT_EQ(f.body, tv::msg::station_holds("1-3"));
  EXPECT_EQ(rig.fb.chips[2]->made(), 0u);
}

TEST(StationCommands, StartIsRefusedWithAReasonTheUserCanAct) {
  Rig rig(1, "station-refusals");
  const std::string kOtherSha(64, '0');
  const json exp = {{"size", rig.file.size()}, {"crc", rig.model.crc_computed}};
  struct Case {
    const char* what;
    json extra;
    tv::ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"no expectation",
       {{"expect", nullptr}},
       tv::ErrorKind::Invalid,
       tv::msg::invalid_arg("station_start", "expect", "command station_start missing required key expect")},
      {"the log is the firmware", {{"log", rig.path}}, tv::ErrorKind::Invalid, std::string(tv::msg::kLogIsFirmware)},
      {"another file on disk",
       {{"expect", {{"size", rig.file.size() + 1}, {"crc", rig.model.crc_computed}}}},
       tv::ErrorKind::FileRefused,
       ""},
      {"another file with the same size and CRC",
       {{"expect", {{"size", rig.file.size()}, {"crc", rig.model.crc_computed}, {"sha256", kOtherSha}}}},
       tv::ErrorKind::FileRefused,
       tv::msg::sha256_mismatch(kOtherSha, tv::sha256_hex(rig.file))},
      {"auto is no boolean", {{"auto", 1}}, tv::ErrorKind::Invalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto a = rig.call("station_start", rig.start_args(c.extra));
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.kind, c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(a.body, c.text);
    }
  }
  EXPECT_EQ(rig.fb.chips[0]->made(), 0u);

  // Without a shell to grant it, no log is opened.
  stationtest::Events events;
  app_lib::Dispatcher bare(app_lib::Env{*rig.fb.bus, rig.clock, &events});
  app_lib::Call c;
  c.name = "station_start";
  c.args_json = rig.start_args().dump();
  const auto a = bare.invoke_sync(c);
  EXPECT_EQ(a.body, tv::msg::kLogNotPicked);

  // One run at a time.
  ASSERT_TRUE(rig.call("station_start", rig.start_args({{"auto", true}})).ok);
  const auto again = rig.call("station_start", rig.start_args({{"auto", true}}));
  EXPECT_EQ(again.kind, tv::ErrorKind::Busy);
  EXPECT_EQ(again.body, tv::msg::kStationRunning);
  rig.call("station_stop");
  ASSERT_TRUE(rig.events.wait_run_end());
}

// Closing the window asks first while the station runs; the dispatcher going
// away cancels the run and waits for it, so its last words are sent.
TEST(StationCommands, ClosingTheWindowEndsARunningStation) {
  Rig rig(2, "station-close");
  EXPECT_EQ(rig.dispatcher->close_question(), std::nullopt);
  ASSERT_TRUE(rig.call("station_start", rig.start_args({{"auto", true}})).ok);
  EXPECT_EQ(rig.dispatcher->close_question(), std::string(app_lib::kCloseWhileStation));
  rig.dispatcher.reset();
  const auto runs = rig.events.named("station-run");
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back()["running"], false);
  // Every unit that was started has its line.
  EXPECT_EQ(rig.log_lines().size(), rig.events.named("station-done").size());
}

}  // namespace
