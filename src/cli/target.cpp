#include "cli/target.hpp"

#include <fmt/format.h>

#include "lib_desktop/unit.hpp"
#include "lib_desktop/usb_commands.hpp"

namespace cli {

void add_target_options(CLI::App* cmd, TargetOptions& t) {
  auto* bus = cmd->add_option("--bus", t.bus, "USB bus number")->check(CLI::Range(0, 255));
  auto* address = cmd->add_option("--address", t.address, "USB device address")->check(CLI::Range(0, 255));
  bus->needs(address);
  address->needs(bus);
  cmd->add_option("--serial", t.serial, "The controller with this serial number")->excludes(bus)->excludes(address);
}

const char* mode_name(const usb::UsbDev& d) {
  return app_lib::mode_name(app_lib::place_of(d).mode);
}

namespace {

std::string candidate(const usb::UsbDev& d) {
  std::string s = fmt::format("bus {} address {} ({}", d.bus, d.address, mode_name(d));
  if (!d.serial.empty()) s += ", serial " + d.serial;
  return s + ")";
}

std::string candidates(const std::vector<const usb::UsbDev*>& list) {
  std::string out;
  for (const auto* d : list) out += (out.empty() ? "" : "; ") + candidate(*d);
  return out;
}

}  // namespace

tv::Result<Target> resolve_target(app_lib::Env& env, const TargetOptions& t) {
  if (t.bus >= 0 && t.address >= 0)
    return Target{static_cast<std::uint8_t>(t.bus), static_cast<std::uint8_t>(t.address), std::nullopt};
  TV_ASSIGN_OR_RETURN(const auto list, app_lib::list_devices(env));
  std::vector<const usb::UsbDev*> all, match;
  for (const auto& d : list) {
    all.push_back(&d);
    if (t.serial.empty() || d.serial == t.serial) match.push_back(&d);
  }
  if (match.size() == 1) return Target{match[0]->bus, match[0]->address, *match[0]};
  if (!t.serial.empty()) {
    if (match.empty())
      return tv::err(tv::ErrorKind::NotFound,
                     fmt::format("no device with serial {} is attached{}", t.serial,
                                 all.empty() ? "" : fmt::format(" (attached: {})", candidates(all))));
    return tv::err(tv::ErrorKind::Invalid, fmt::format("{} devices have serial {}; choose one with --bus/--address: {}",
                                                       match.size(), t.serial, candidates(match)));
  }
  if (match.empty()) return tv::err(tv::ErrorKind::NotFound, "no controller or bootloader is attached");
  return tv::err(tv::ErrorKind::Invalid,
                 fmt::format("{} devices are attached; choose one with --serial or --bus/--address: {}", match.size(),
                             candidates(match)));
}

}  // namespace cli
