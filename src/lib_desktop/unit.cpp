/*
 * Follows a unit through a flash by looking devices up on the bus, waiting on the clock and
 * reducing what was seen to a UnitPlace. bring_to_bootloader() comes before the job; afterwards
 * place_after_job() finds where the unit ended, and judge_ending() uses that place to confirm or
 * overturn the job's success. No state is kept between calls.
 */
#include "lib_desktop/unit.hpp"

#include <fmt/format.h>

#include "common/messages.hpp"
#include "lib_desktop/usb_commands.hpp"
#include "proto/reset.hpp"

namespace app_lib {

namespace {

// Indexed by Mode's values, in declaration order.
constexpr const char* kModeNames[] = {"application", "bootloader", "absent", "unknown"};

bool seen(const UnitPlace& p) {
  return p.mode == Mode::Application || p.mode == Mode::Bootloader;
}

tv::Error no_bootloader() {
  return tv::err(tv::ErrorKind::Timeout, std::string(tv::msg::kNoBootloader));
}

}  // namespace

const char* mode_name(Mode m) {
  const auto i = static_cast<std::size_t>(m);
  // A value outside the table reads as "unknown" instead of indexing past its end.
  return i < std::size(kModeNames) ? kModeNames[i] : "unknown";
}

UnitPlace place_of(const usb::UsbDev& d) {
  return UnitPlace{usb::is_boot(d) ? Mode::Bootloader : Mode::Application, d.bus, d.address, usb::port_path(d),
                   d.serial};
}

json encode(const UnitPlace& p) {
  json j;
  j["mode"] = mode_name(p.mode);
  // Without the check, an absent unit would show the default 0 as if it were a real bus and
  // address.
  j["bus"] = seen(p) ? json(p.bus) : json(nullptr);
  j["address"] = seen(p) ? json(p.address) : json(nullptr);
  j["port"] = p.port.empty() ? json(nullptr) : json(p.port);
  j["serial"] = p.serial.empty() ? json(nullptr) : json(p.serial);
  return j;
}

std::string describe(const UnitPlace& p) {
  switch (p.mode) {
    case Mode::Application:
      return fmt::format("running its application at bus {} address {}", p.bus, p.address);
    case Mode::Bootloader:
      return fmt::format("in its bootloader at bus {} address {}", p.bus, p.address);
    case Mode::Absent:
      return "not on the bus";
    case Mode::Unknown:
      break;
  }
  return "unknown (the device list could not be read)";
}

UnitPlace place_on_port(Env& env, const std::string& port) {
  UnitPlace p;
  p.port = port;
  auto list = list_devices(env);
  if (!list) return p;  // unknown
  for (const auto& d : *list)
    if (usb::port_path(d) == port) return place_of(d);
  // Reached only after the list was read and held no match. A failed listing has already returned
  // with the default Unknown, so it is not mistaken for an empty port.
  p.mode = Mode::Absent;
  return p;
}

// An error means the listing failed; a success holding an empty optional means nothing is at that
// address.
tv::Result<std::optional<usb::UsbDev>> device_at(usb::Context& ctx, std::uint8_t bus, std::uint8_t address) {
  TV_ASSIGN_OR_RETURN(const auto devices, usb::enumerate(ctx));
  for (const auto& d : devices)
    if (d.bus == bus && d.address == address) return std::optional<usb::UsbDev>(d);
  return std::optional<usb::UsbDev>();
}

tv::Result<usb::UsbDev> wait_for_bootloader_on(usb::Context& ctx, tv::Clock& clock, const std::string& port) {
  TV_ASSIGN_OR_RETURN(auto found, usb::wait_for_bootloader_at(ctx, clock, port, kBootWaitMs));
  if (!found) return no_bootloader();
  return std::move(*found);
}

tv::Result<usb::UsbDev> bring_to_bootloader(Env& env, usb::Context& ctx, std::uint8_t bus, std::uint8_t address,
                                            const std::optional<std::string>& port,
                                            const std::function<void(bool ack)>& reset_sent) {
  TV_ASSIGN_OR_RETURN(auto app, usb::Link::open_filtered(ctx, bus, address, usb::TargetKind::Sdk));
  // A missing acknowledgement does not end the attempt: it is only passed to the callback, and the
  // appearance of a bootloader decides.
  const proto::ResetResult reset = proto::reset_to_boot(app, proto::kResetDefaultLen);
  if (reset_sent) reset_sent(reset.ack);
  // The application-mode link stays open until the wait has ended, whatever it gives.
  if (port) {
    // The result is held in a local so that the link can be moved into a scope that ends at once,
    // closing it after the wait but before the return.
    auto boot = wait_for_bootloader_on(ctx, env.clock, *port);
    { auto closing = std::move(app); }
    return boot;
  }
  auto found = usb::wait_for_bootloader(ctx, env.clock, {usb::device_key(bus, address)}, kBootWaitMs);
  { auto closing = std::move(app); }
  if (!found) return found.err();
  if (!*found) return no_bootloader();
  return std::move(**found);
}

UnitPlace wait_for_return(Env& env, const std::string& port, std::chrono::milliseconds limit) {
  const auto deadline = env.clock.now() + limit;
  for (;;) {
    // Taken before the look, so the last look always begins at or after the deadline. If looks
    // take no time, a 10000 ms limit with 300 ms polls looks at 9900, then a last time at 10200. A
    // limit of 0 still gives one look. Absent, Bootloader and Unknown all keep the loop going, so
    // one failed listing does not end the wait.
    const auto looked = env.clock.now();
    UnitPlace p = place_on_port(env, port);
    if (p.mode == Mode::Application || looked >= deadline) return p;
    env.clock.sleep_for(kReturnPoll);
  }
}

UnitPlace place_after_job(Env& env, const std::string& port, const tv::Result<proto::FlashReport>& job,
                          std::chrono::milliseconds return_limit) {
  if (job && job->finish_sent) return wait_for_return(env, port, return_limit);
  return place_on_port(env, port);
}

tv::Result<proto::FlashReport> judge_ending(tv::Result<proto::FlashReport> job, const UnitPlace& ended, bool dry_run) {
  // Absent and Unknown overturn a success just as Bootloader does: a unit that could not be seen
  // running does not count as flashed.
  if (!job || dry_run || ended.mode == Mode::Application) return job;
  return tv::err(tv::ErrorKind::NotRunning, std::string(tv::msg::kNotRunning));
}

}  // namespace app_lib
