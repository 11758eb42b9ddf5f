#pragma once
// A production station: one pinned file flashed into every unit on the bus,
// and with auto mode into each unit as it is plugged in. Each unit is flashed
// once; it becomes eligible again only after it has left the bus (followed by
// its port, and by its serial when it has one), so a unit left on the fixture
// is never flashed twice. Each unit lives on a thread of its own through the
// fleet's UnitRunner, so one unit's failure touches no other.
//
// The bus is scanned every `poll`: on env.clock while no unit runs, and in
// real time while units run (their own waits move the clock then; a virtual
// clock would otherwise race ahead of them). A unit the `claim` callback
// refuses (someone else holds it) gets the state Busy once and is left alone;
// it is tried again at every later scan while it stays on the bus, and is
// flashed as soon as the claim is granted. `release` is called for every
// claimed unit once it has ended (or at once, when the run stopped meanwhile).
// Both are called without the station's lock, so they may call into it.
// Without auto mode a refused unit is not tried again.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "lib_desktop/env.hpp"
#include "lib_desktop/fleet.hpp"
#include "mva/mva.hpp"
#include "proto/expect.hpp"
#include "proto/flash.hpp"

namespace app_lib {

struct StationConfig {
  proto::FlashOptions options;                                      // fixed for the run
  proto::Expect expect;                                             // checked against the file once, at start
  bool auto_mode = false;                                           // also flash units that arrive later
  std::optional<std::vector<std::string>> ports;                    // only these ports (nullopt: every attached unit)
  std::optional<std::size_t> count;                                 // stop after this many units have ended
  std::chrono::milliseconds poll = std::chrono::milliseconds(250);  // bus scan period, on env.clock
};

// Why a run stopped, as "station-run" carries it; stop() may give its own text.
inline constexpr const char* kStopStopped = "stopped";      // stop(): no new units
inline constexpr const char* kStopCancelled = "cancelled";  // cancel_all()
inline constexpr const char* kStopCount = "count";          // `count` units have ended
inline constexpr const char* kStopFinished = "finished";    // without auto mode: every unit ended

// The run's counts. `total` counts ended units; `passed` those that passed (or
// were rehearsed, on a dry run); `failed` the rest, cancelled units included.
struct StationRun {
  bool running = false;
  bool auto_mode = false;
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t total = 0;
  std::size_t active = 0;             // units being flashed now
  std::optional<std::string> reason;  // why it stopped (or is stopping); null while it runs on
  bool operator==(const StationRun&) const = default;
};

// Typed, per unit, on unit threads: implementations lock what they share.
class StationSink : public FleetSink {
 public:
  // Started, counts changed, stopped (with its reason). Called on the thread
  // that changed the run, never under the station's lock.
  virtual void on_run(const StationRun&) {}
};

class Station {
 public:
  Station(Env& env, StationSink& sink, std::function<bool(const std::string& port)> claim = {},
          std::function<void(const std::string& port)> release = {});
  ~Station();  // cancels every unit and waits for the run to end
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Judges `file` against cfg.expect (before any USB traffic; a refusal is of
  // kind FileRefused), scans the bus once and starts every unit found there;
  // returns at once with those units. Refused (kind Busy) while a run is
  // going on. `file` must hold `model`'s bytes.
  tv::Result<std::vector<FleetUnit>> start(std::vector<std::uint8_t> file, mva::Mva model, StationConfig cfg);
  // No new units; running ones go on to their end. `reason` says why (a
  // production log that cannot be written, say); the first reason given stays.
  void stop(std::string reason = kStopStopped);
  bool cancel(const std::string& port);  // one running unit; false when none runs there
  void cancel_all();                     // every running unit, and stop
  void wait();                           // blocks until stopped and every unit ended
  StationRun status() const;

  // Test harnesses only: runs at every cancel check of a unit's job.
  std::function<void(const UnitKey&)> on_cancel_check;
  // How long a unit may take to come back as its application after the finish frame.
  std::chrono::milliseconds return_wait = kReturnWait;

 private:
  struct Unit;
  void scan_loop();
  // Starts what `found` (this scan's units) allows; answers the units started.
  std::vector<FleetUnit> scan(const std::vector<FleetUnit>& found);
  void unit_thread(const std::shared_ptr<Unit>& u);
  void reap();
  // Ends the run once it is stopping and no unit runs.
  void settle();

  Env& env_;
  StationSink& sink_;
  std::function<bool(const std::string&)> claim_;
  std::function<void(const std::string&)> release_;

  mutable std::mutex mu_;
  // Taken before mu_ by whoever reports the run, so that the sink hears the
  // run's states in the order they were taken and the last one last.
  std::mutex told_mu_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> file_;
  std::optional<mva::Mva> model_;
  StationConfig cfg_;
  StationRun run_;
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<Unit>> units_;  // by port: running, busy, or ended and still attached
  std::vector<std::shared_ptr<Unit>> finished_;         // ended, their threads not joined yet
  std::thread scanner_;
};

}  // namespace app_lib
