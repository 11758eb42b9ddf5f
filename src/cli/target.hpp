#pragma once
// Which device a command acts on, and where a unit is after a job.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "lib_desktop/env.hpp"
#include "usb/usb.hpp"

namespace cli {

struct TargetOptions {
  int bus = -1;
  int address = -1;
  std::string serial;
};

// --serial S, or --bus B --address A; with neither, the one controller or
// bootloader attached.
void add_target_options(CLI::App* cmd, TargetOptions& t);

struct Target {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::optional<usb::UsbDev> dev;  // known when the device list was read
};

// By bus and address the device is taken as given (the command then reports
// what it finds there); otherwise the device list decides, and anything but
// exactly one match is an error naming the candidates.
tv::Result<Target> resolve_target(app_lib::Env& env, const TargetOptions& t);

// "application" for an SDK device, "bootloader" for the chip's bootloader.
const char* mode_name(const usb::UsbDev& d);

// Where a unit is: running its application, in its bootloader, or nowhere to be seen.
struct UnitPlace {
  std::string mode;  // "application", "bootloader", "absent" or "unknown" (the bus could not be read)
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
};

// What is known of a unit before a job, to find it again afterwards.
struct UnitTrace {
  std::string serial;  // empty when the controller has none (or was a bootloader)
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  bool seen = false;      // a family device was at bus/address before the job
  bool was_boot = false;  // ... and it was a bootloader
  std::set<std::string>
      keys_before;  // every family device attached before the job  // bootloaders attached before the job
};

UnitTrace trace_unit(app_lib::Env& env, const Target& target);
UnitPlace locate_unit(app_lib::Env& env, const UnitTrace& unit);

// "running its application at bus 1 address 3", "in its bootloader at ...", "not on the bus".
std::string describe(const UnitPlace& p);
app_lib::json encode(const UnitPlace& p);

}  // namespace cli
