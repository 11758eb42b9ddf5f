#include "cli/target.hpp"

#include <fmt/format.h>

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
  return usb::is_boot(d) ? "bootloader" : "application";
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

UnitTrace trace_unit(app_lib::Env& env, const Target& target) {
  UnitTrace u;
  u.bus = target.bus;
  u.address = target.address;
  auto list = app_lib::list_devices(env);
  if (!list) return u;
  for (const auto& d : *list) {
    u.keys_before.insert(usb::device_key(d.bus, d.address));
    if (d.bus != target.bus || d.address != target.address) continue;
    u.seen = true;
    u.was_boot = usb::is_boot(d);
    if (!u.was_boot) u.serial = d.serial;
  }
  return u;
}

UnitPlace locate_unit(app_lib::Env& env, const UnitTrace& unit) {
  // Nothing was there to begin with: no device on the bus is this unit.
  if (!unit.seen) return UnitPlace{"absent", 0, 0};
  auto list = app_lib::list_devices(env);
  if (!list) return UnitPlace{"unknown", 0, 0};
  auto place = [](const usb::UsbDev& d) { return UnitPlace{mode_name(d), d.bus, d.address}; };
  auto is_new = [&](const usb::UsbDev& d) { return !unit.keys_before.count(usb::device_key(d.bus, d.address)); };
  // A bootloader that came up during the job is this unit's.
  for (const auto& d : *list)
    if (usb::is_boot(d) && is_new(d)) return place(d);
  if (!unit.serial.empty()) {
    for (const auto& d : *list)
      if (!usb::is_boot(d) && d.serial == unit.serial) return place(d);
    return UnitPlace{"absent", 0, 0};
  }
  for (const auto& d : *list)
    if (d.bus == unit.bus && d.address == unit.address && usb::is_boot(d) == unit.was_boot) return place(d);
  // Without a serial, an application that came up during the job is the unit back from a flash.
  for (const auto& d : *list)
    if (!usb::is_boot(d) && is_new(d)) return place(d);
  return UnitPlace{"absent", 0, 0};
}

std::string describe(const UnitPlace& p) {
  if (p.mode == "application") return fmt::format("running its application at bus {} address {}", p.bus, p.address);
  if (p.mode == "bootloader") return fmt::format("in its bootloader at bus {} address {}", p.bus, p.address);
  if (p.mode == "absent") return "not on the bus";
  return "unknown (the device list could not be read)";
}

app_lib::json encode(const UnitPlace& p) {
  app_lib::json j;
  j["mode"] = p.mode;
  if (p.mode == "application" || p.mode == "bootloader") {
    j["bus"] = p.bus;
    j["address"] = p.address;
  } else {
    j["bus"] = nullptr;
    j["address"] = nullptr;
  }
  return j;
}

}  // namespace cli
