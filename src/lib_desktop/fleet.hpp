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
enum class UnitStep : std::uint8_t { Resetting, Waiting, Flashing, Restarting, Done, Failed, Cancelled };
// "resetting", "waiting", "flashing", "restarting", "done", "failed", "cancelled".
const char* unit_step_name(UnitStep s);

class FleetSink {
 public:
  virtual ~FleetSink() = default;
  // A job event ("flash-log", "flash-progress", "upload-flags") of one unit,
  // plus "unit-state" with {"state": ...} as the unit moves on. Called on the
  // unit's thread: implementations lock what they share.
  virtual void on_event(const UnitKey& unit, std::string_view event, const json& payload) = 0;
  // Once per unit, on its thread, when it has ended.
  virtual void on_done(const UnitOutcome& outcome) = 0;
};

inline constexpr const char* kEventUnitState = "unit-state";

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
  UnitOutcome run_unit(std::size_t i, std::span<const std::uint8_t> file, const mva::Mva& model,
                       const proto::FlashOptions& options);
  tv::Result<proto::FlashReport> flash_unit(std::size_t i, std::span<const std::uint8_t> file, const mva::Mva& model,
                                            const proto::FlashOptions& options);
  void state(std::size_t i, UnitStep s);

  Env& env_;
  std::vector<FleetUnit> units_;
  FleetSink* sink_;
  std::vector<std::shared_ptr<std::atomic<bool>>> cancel_;
};

}  // namespace app_lib
