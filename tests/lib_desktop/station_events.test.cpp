// The station's per-unit events on a virtual clock: at most one "station-unit"
// per unit per 100 ms, yet every state and step arrives, in order, and the
// last progress is never swallowed.
#include "lib_desktop/station_events.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using app_lib::json;
using app_lib::StationEvents;
using app_lib::UnitKey;
using namespace std::chrono_literals;

struct Sent {
  std::string event;
  json payload;
  tv::Duration at;
};

class Recorder final : public app_lib::Emitter {
 public:
  explicit Recorder(tv::Clock& clock) : clock_(clock) {}
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard<std::mutex> lk(mu);
    sent.push_back({std::string(event), payload, clock_.now()});
  }
  // The "station-unit" payloads of one port, in order, with the time each left.
  std::vector<Sent> of(const std::string& port) const {
    std::vector<Sent> out;
    for (const auto& s : sent) {
      if (s.event == app_lib::kEventStationUnit && s.payload["unit"]["port"] == port) out.push_back(s);
    }
    return out;
  }
  std::mutex mu;
  std::vector<Sent> sent;

 private:
  tv::Clock& clock_;
};

proto::StepEvent step(proto::Step s, proto::StepState st) {
  proto::StepEvent e;
  e.step = s;
  e.state = st;
  return e;
}

proto::ProgressEvent progress(std::uint64_t i) {
  return proto::ProgressEvent{"Code", i, 1000, i * 4096, 1000 * 4096};
}

TEST(StationEvents, SixteenChattyUnitsStayUnderTenEventsASecondAndLoseNothing) {
  tv::VirtualClock clock;
  Recorder rec(clock);
  std::vector<UnitKey> units;
  for (int u = 0; u < 16; ++u) units.push_back({fmt::format("1-{}", u + 1), fmt::format("KL-{:06}", u + 1)});
  {
    StationEvents events(clock, &rec, StationEvents::Waker::Manual);
    for (const auto& k : units) {
      events.state(k, "resetting");
      events.step(k, step(proto::Step::Reset, proto::StepState::Active));
      events.state(k, "waiting");
      events.step(k, step(proto::Step::Reset, proto::StepState::Done));
      events.state(k, "flashing");
    }
    for (std::uint64_t i = 0; i < 1000; ++i) {
      for (const auto& k : units) {
        events.progress(k, progress(i));
        if (i == 500) events.step(k, step(proto::Step::Code, proto::StepState::Active));
      }
      clock.advance(1ms);
      events.tick();
    }
    for (const auto& k : units) {
      events.step(k, step(proto::Step::Code, proto::StepState::Done));
      events.state(k, "restarting");
      events.state(k, "done");
      events.after(k, "station-done", json{{"port", k.port}});
    }
    for (int i = 0; i < 10; ++i) {
      clock.advance(50ms);
      events.tick();
    }
  }
  const std::vector<std::string> want_states = {"resetting", "waiting", "flashing", "restarting", "done"};
  const std::vector<std::string> want_steps = {"reset/active", "reset/done", "Code/active", "Code/done"};
  for (const auto& k : units) {
    SCOPED_TRACE(k.port);
    const auto sent = rec.of(k.port);
    ASSERT_FALSE(sent.empty());
    std::vector<std::string> states, steps;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (i > 0) {
        EXPECT_GE(sent[i].at - sent[i - 1].at, tv::Duration(100ms)) << "event " << i;
      }
      const json& p = sent[i].payload;
      if (states.empty() || states.back() != p["state"]) states.push_back(p["state"]);
      for (const auto& s : p["steps"])
        steps.push_back(s["step"].get<std::string>() + "/" + s["state"].get<std::string>());
    }
    EXPECT_EQ(states, want_states);
    EXPECT_EQ(steps, want_steps);
    // A little over a second of flashing: about eleven events, never the thousand progress reports.
    EXPECT_LE(sent.size(), 16u);
    EXPECT_EQ(sent.back().payload["progress"]["chunk_index"], 999);
    EXPECT_EQ(sent.back().payload["state"], "done");
  }
  // Each unit's done event follows its own last "station-unit".
  std::map<std::string, bool> done;
  for (const auto& s : rec.sent) {
    const std::string port =
        s.event == "station-done" ? s.payload["port"].get<std::string>() : s.payload["unit"]["port"].get<std::string>();
    EXPECT_FALSE(done[port]) << port << ": " << s.event << " after station-done";
    if (s.event == "station-done") done[port] = true;
  }
  EXPECT_EQ(done.size(), units.size());
}

TEST(StationEvents, BetweenTwoEventsLogLinesGatherAndProgressCoalesces) {
  tv::VirtualClock clock;
  Recorder rec(clock);
  StationEvents events(clock, &rec, StationEvents::Waker::Manual);
  const UnitKey a{"1-1", "KL-1"}, b{"1-2", "KL-2"};
  events.state(a, "flashing");  // sent at once: nothing was sent for the unit yet
  for (int i = 0; i < 5; ++i) {
    events.log(a, proto::LogEvent{"info", fmt::format("line {}", i)});
    events.progress(a, progress(static_cast<std::uint64_t>(i)));
  }
  proto::Flags f;
  f.code = true;
  f.raw = 0x55;
  events.flags(a, f);
  events.state(b, "flashing");  // another unit is not held back by the first
  ASSERT_EQ(rec.of("1-1").size(), 1u);
  ASSERT_EQ(rec.of("1-2").size(), 1u);
  clock.advance(99ms);
  events.tick();
  EXPECT_EQ(rec.of("1-1").size(), 1u);
  clock.advance(1ms);
  events.tick();
  const auto sent = rec.of("1-1");
  ASSERT_EQ(sent.size(), 2u);
  const json& p = sent[1].payload;
  ASSERT_EQ(p["log"].size(), 5u);
  EXPECT_EQ(p["log"][0]["msg"], "line 0");
  EXPECT_EQ(p["log"][4]["msg"], "line 4");
  EXPECT_EQ(p["progress"]["chunk_index"], 4);
  EXPECT_EQ(p["flags"]["code"], true);
  EXPECT_EQ(p["unit"], (json{{"port", "1-1"}, {"serial", "KL-1"}}));
  // The first event carried nothing that came later.
  EXPECT_TRUE(sent[0].payload["log"].empty());
  EXPECT_TRUE(sent[0].payload["progress"].is_null());
  // The status a reloaded page reads is the last event of each unit.
  const auto last = events.last_sent();
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0], p);

  // The same port plugged in again starts without the old progress and flags.
  clock.advance(100ms);
  events.state(a, "waiting");
  const json again = rec.of("1-1").back().payload;
  EXPECT_EQ(again["state"], "waiting");
  EXPECT_TRUE(again["progress"].is_null());
  EXPECT_TRUE(again["flags"].is_null());
}

TEST(StationEvents, DrainSendsWhatTheClockHasNotReleased) {
  tv::VirtualClock clock;
  Recorder rec(clock);
  StationEvents events(clock, &rec, StationEvents::Waker::Manual);
  const UnitKey a{"1-1", ""};
  events.state(a, "flashing");
  events.state(a, "failed");
  events.after(a, "station-done", json::object());
  ASSERT_EQ(rec.sent.size(), 1u);
  events.drain();
  ASSERT_EQ(rec.sent.size(), 3u);
  EXPECT_EQ(rec.sent[1].payload["state"], "failed");
  EXPECT_EQ(rec.sent[2].event, "station-done");
}

}  // namespace
