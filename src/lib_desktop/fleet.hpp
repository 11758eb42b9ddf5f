#pragma once
// Flashing many controllers at once. Every bootloader has the same VID:PID and
// no serial, so a unit is paired with the bootloader it restarts into by its
// USB port path. Each unit runs on a thread of its own with its own links,
// session, cancel flag and tagged events; one unit's failure touches no other.
// Nothing here knows about windows: a view listens through FleetSink.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "lib_desktop/env.hpp"
#include "lib_desktop/unit.hpp"
#include "mva/mva.hpp"
#include "proto/flash.hpp"
#include "usb/usb.hpp"

namespace app_lib {

// Names one unit in commands and events: its port path ("1-2.3") and the
// serial it had when selected (empty for a unit found in its bootloader).
struct UnitKey {
  std::string port;
  std::string serial;
  bool operator==(const UnitKey&) const = default;
};

json encode(const UnitKey& k);

// A unit as selected from the device list.
struct FleetUnit {
  UnitKey key;
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  bool in_bootloader = false;
};

// Every controller and bootloader in `devices` that has a port path.
std::vector<FleetUnit> fleet_units(const std::vector<usb::UsbDev>& devices);

// Where a unit ended and how its job went. A job that left its unit anywhere
// but running its application is a NotRunning failure (a dry run excepted).
struct UnitOutcome {
  UnitKey key;
  tv::Result<proto::FlashReport> report = tv::err("not started");
  Mode ended = Mode::Unknown;  // on the unit's port
  std::string serial;          // as read where it ended (none in a bootloader)
  std::chrono::nanoseconds elapsed{0};
};

// How a unit moves through the run, sent as "unit-state" {"state": name}.
// Busy: a station found the unit held by someone else and left it alone.
enum class UnitStep : std::uint8_t { Resetting, Waiting, Flashing, Restarting, Done, Failed, Cancelled, Busy };
// "resetting", "waiting", "flashing", "restarting", "done", "failed", "cancelled", "busy".
const char* unit_step_name(UnitStep s);

// One event of one unit, as its job or its life produced it.
using UnitEvent = std::variant<proto::LogEvent, proto::ProgressEvent, proto::Flags, proto::StepEvent, UnitStep>;

inline constexpr const char* kEventUnitState = "unit-state";

// The edge to JSON: the event's name ("flash-log", "flash-progress",
// "upload-flags", "flash-step", "unit-state") and its payload, as the page and
// --events carry them.
const char* event_name(const UnitEvent& e);
json encode(const UnitEvent& e);

class FleetSink {
 public:
  virtual ~FleetSink() = default;
  // A job event of one unit, or its new UnitStep as it moves on. Called on the
  // unit's thread: implementations lock what they share.
  virtual void on_unit_event(const UnitKey& unit, const UnitEvent& e) = 0;
  // Once per unit, on its thread, when it has ended.
  virtual void on_done(const UnitOutcome& outcome) = 0;
};

// One unit's whole life in a fleet or a station: restart into its bootloader
// (unless there already), flash, follow it by its port back to its
// application, judge the ending. Blocks until the unit has ended; its events
// and then its outcome go to `sink`. Safe on any thread.
struct UnitRunner {
  Env& env;
  FleetSink* sink = nullptr;
  // Test harnesses only: runs at every cancel check of the unit's job.
  std::function<void(const UnitKey&)> on_cancel_check;
  // How long a unit may take to come back as its application after the finish frame.
  std::chrono::milliseconds return_wait = kReturnWait;

  UnitOutcome run(const FleetUnit& unit, std::span<const std::uint8_t> file, const mva::Mva& model,
                  const proto::FlashOptions& options, const std::shared_ptr<std::atomic<bool>>& cancel) const;
};

class FleetFlash {
 public:
  FleetFlash(Env& env, std::vector<FleetUnit> units, FleetSink* sink = nullptr);
  FleetFlash(const FleetFlash&) = delete;
  FleetFlash& operator=(const FleetFlash&) = delete;

  // Flashes every unit concurrently and blocks until all have ended; the
  // outcomes are in the order of the units. `file` must hold `model`'s bytes.
  std::vector<UnitOutcome> run(std::span<const std::uint8_t> file, const mva::Mva& model,
                               const proto::FlashOptions& options);

  // Safe from any thread (a signal thread): each job stops at its next check.
  void cancel_all();
  // False when no unit has that port.
  bool cancel(const std::string& port);

  // Test harnesses only: runs at every cancel check of a unit's job.
  std::function<void(const UnitKey&)> on_cancel_check;
  // How long a unit may take to come back as its application after the finish frame.
  std::chrono::milliseconds return_wait = kReturnWait;

 private:
  Env& env_;
  std::vector<FleetUnit> units_;
  FleetSink* sink_;
  std::vector<std::shared_ptr<std::atomic<bool>>> cancel_;
};

}  // namespace app_lib
