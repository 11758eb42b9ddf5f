#pragma once
// A unit's life around a flash, in one place: bring it to its bootloader, wait
// for the bootloader, wait for its return, say where it is, and judge the
// ending. A restart changes a unit's address, never its USB port path, so once
// its port is known the unit is followed by it. The window's flash, the CLI and
// the fleet all go through these functions.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "lib_desktop/env.hpp"
#include "lib_desktop/json_encode.hpp"
#include "proto/flash.hpp"
#include "usb/usb.hpp"

namespace app_lib {

// How long a controller may take to show its bootloader after the reset request.
inline constexpr std::uint64_t kBootWaitMs = 9000;
// How long a flashed unit may take to come back as its application, and how often it is looked for.
inline constexpr std::chrono::milliseconds kReturnWait{10000};
inline constexpr std::chrono::milliseconds kReturnPoll{300};

enum class Mode : std::uint8_t { Application, Bootloader, Absent, Unknown };

// The mode's one name, as documents and records carry it: application,
// bootloader, absent (nothing there), unknown (the bus could not be read).
const char* mode_name(Mode m);
// A mode reads as its name, as records and documents carry it.
inline bool operator==(Mode m, std::string_view name) {
  return name == mode_name(m);
}

// Where a unit is.
struct UnitPlace {
  Mode mode = Mode::Unknown;
  std::uint8_t bus = 0;  // bus and address: only in application or bootloader mode
  std::uint8_t address = 0;
  std::string port;    // the port path it is followed by; empty when never known
  std::string serial;  // as read there (a bootloader reports none)
  bool operator==(const UnitPlace&) const = default;
};

// The place of a device just listed.
UnitPlace place_of(const usb::UsbDev& d);

// {"mode", "bus", "address", "port", "serial"}: bus and address null unless the
// unit was seen, port and serial null when not known.
json encode(const UnitPlace& p);

// "running its application at bus 1 address 3", "in its bootloader at bus 1
// address 2", "not on the bus", "unknown (the device list could not be read)".
std::string describe(const UnitPlace& p);

// Whatever sits on `port` now (absent when nothing does).
UnitPlace place_on_port(Env& env, const std::string& port);

// The family device at bus:address, if one is there.
tv::Result<std::optional<usb::UsbDev>> device_at(usb::Context& ctx, std::uint8_t bus, std::uint8_t address);

// Waits for a bootloader on `port` (only that socket's is the unit's), kBootWaitMs
// at most: a time-out is an error of kind Timeout with the no-bootloader text.
tv::Result<usb::UsbDev> wait_for_bootloader_on(usb::Context& ctx, tv::Clock& clock, const std::string& port);

// Restarts the application-mode controller at bus:address into its bootloader
// and waits for it: on `port` when given, otherwise by the known list holding
// the controller's own key (a known bootloader is taken after 1.5 s). The
// controller's link stays open until the wait has ended. `reset_sent` hears
// whether the reset request was acknowledged, before the wait begins.
tv::Result<usb::UsbDev> bring_to_bootloader(Env& env, usb::Context& ctx, std::uint8_t bus, std::uint8_t address,
                                            const std::optional<std::string>& port,
                                            const std::function<void(bool ack)>& reset_sent);

// Looks at `port` until the unit runs its application there, or `limit` has
// passed (judged by when a look began: units sharing a virtual clock sleep for
// each other); answers where it was at the last look.
UnitPlace wait_for_return(Env& env, const std::string& port, std::chrono::milliseconds limit = kReturnWait);

// Where a finished job left its unit: awaited on its port after the finish
// frame, looked at once otherwise.
UnitPlace place_after_job(Env& env, const std::string& port, const tv::Result<proto::FlashReport>& job,
                          std::chrono::milliseconds return_limit = kReturnWait);

// Success, defined once: a job that answered a report succeeded only when its
// unit ended running its application (a dry run, a rehearsal, ends in the
// bootloader by design). Anything else is NotRunning; a job error stays as it is.
tv::Result<proto::FlashReport> judge_ending(tv::Result<proto::FlashReport> job, const UnitPlace& ended, bool dry_run);

}  // namespace app_lib
