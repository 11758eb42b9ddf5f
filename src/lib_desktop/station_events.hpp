#pragma once
// The page's view of a station's units: one "station-unit" event per unit at
// most every `interval` on the clock, however fast its job talks. Nothing is
// lost on the way: every state and every step reaches the page in order (a
// change of state starts a new event), progress is coalesced to the latest,
// and log lines are collected. Other events that must follow a unit's last
// "station-unit" (its "station-done") wait in the same queue.
//
// Decisions are taken on the clock; a thread only wakes the batcher up, every
// `interval` of real time, to send what has become due. Without that thread
// (tests on a virtual clock) the owner calls tick().
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "lib_desktop/env.hpp"
#include "lib_desktop/fleet.hpp"
#include "proto/events.hpp"

namespace app_lib {

inline constexpr const char* kEventStationUnit = "station-unit";

class StationEvents {
 public:
  static constexpr std::chrono::milliseconds kInterval{100};
  enum class Waker { Thread, Manual };

  StationEvents(tv::Clock& clock, Emitter* emitter, Waker waker = Waker::Thread,
                std::chrono::milliseconds interval = kInterval);
  // Sends everything still queued, then stops the waker.
  ~StationEvents();
  StationEvents(const StationEvents&) = delete;
  StationEvents& operator=(const StationEvents&) = delete;

  // The unit's events, from any thread. `state` is one of the contract's names
  // ("waiting", "busy", "resetting", "flashing", "restarting", "done",
  // "failed", "cancelled").
  void state(const UnitKey& key, const std::string& state);
  void step(const UnitKey& key, const proto::StepEvent& e);
  void progress(const UnitKey& key, const proto::ProgressEvent& e);
  void flags(const UnitKey& key, const proto::Flags& f);
  void log(const UnitKey& key, const proto::LogEvent& e);

  // `event` goes out right after the unit's last "station-unit" queued so far.
  void after(const UnitKey& key, std::string event, json payload);

  // Sends what is due now.
  void tick();
  // Sends everything queued at once, due or not: the run is over and nothing
  // more comes (on a virtual clock time may not move again).
  void drain();

  // The last "station-unit" payload sent for each unit, in order of first appearance.
  std::vector<json> last_sent() const;
  // Forgets every unit (a new run).
  void clear();

 private:
  struct Batch {
    std::string state;
    std::vector<proto::StepEvent> steps;
    std::vector<proto::LogEvent> log;
    std::optional<proto::ProgressEvent> progress;
    std::optional<proto::Flags> flags;
    bool closed = false;  // a later state has its own batch
  };
  struct Item {
    std::optional<Batch> batch;  // a "station-unit" event, or the event below
    std::string event;
    json payload;
  };
  struct Unit {
    UnitKey key;
    std::string state = "waiting";
    std::optional<proto::ProgressEvent> progress;
    std::optional<proto::Flags> flags;
    std::deque<Item> queue;  // the open batch, when there is one, is the last item
    std::optional<tv::Duration> sent_at;
    json last;
  };

  Unit& unit(const UnitKey& key);  // with mu_ held
  Batch& open_batch(Unit& u);      // with mu_ held
  void send_due(Unit& u, tv::Duration now, bool all);
  json payload(const Unit& u, const Batch& b) const;
  void wake_loop();

  tv::Clock& clock_;
  Emitter* emitter_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  std::vector<Unit> units_;
  std::map<std::string, std::size_t> index_;  // by port and serial
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread waker_;
};

}  // namespace app_lib
