#pragma once
// Which device a command acts on, and where a unit is after a job.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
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

// The name of a listed device's mode (app_lib::mode_name).
const char* mode_name(const usb::UsbDev& d);

}  // namespace cli
