#include <algorithm>

#include "usb/usb.hpp"

namespace usb {
namespace {

constexpr auto kFirstLook = std::chrono::milliseconds(400);
constexpr auto kPoll = std::chrono::milliseconds(300);
// A known bootloader is taken once strictly more than this has passed.
constexpr auto kKnownAfter = std::chrono::nanoseconds(1'499'999'999);
constexpr std::uint64_t kMaxTimeoutMs = 1'000'000'000'000;

// Capped (about 31 years) so a huge timeout cannot overflow the deadline.
tv::Duration deadline_after(tv::Duration start, std::uint64_t timeout_ms) {
  return start + std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, kMaxTimeoutMs)));
}

}  // namespace

tv::Result<std::optional<UsbDev>> wait_for_bootloader(Context& ctx, tv::Clock& clock,
                                                      const std::vector<std::string>& known, std::uint64_t timeout_ms) {
  const tv::Duration start = clock.now();
  const tv::Duration deadline = deadline_after(start, timeout_ms);

  clock.sleep_for(kFirstLook);
  std::optional<UsbDev> fallback;
  for (;;) {
    TV_ASSIGN_OR_RETURN(const auto list, enumerate(ctx));

    std::vector<const UsbDev*> boots;
    for (const auto& d : list)
      if (is_boot(d)) boots.push_back(&d);

    if (!known.empty()) {
      for (const UsbDev* d : boots) {
        const std::string key = device_key(d->bus, d->address);
        if (std::find(known.begin(), known.end(), key) == known.end()) return std::optional<UsbDev>(*d);
      }
      if (!boots.empty()) {
        fallback = *boots.front();
        if (clock.now() - start > kKnownAfter) return fallback;
      }
    } else if (!boots.empty()) {
      return std::optional<UsbDev>(*boots.front());
    }

    if (clock.now() >= deadline) return fallback;
    clock.sleep_for(kPoll);
  }
}

}  // namespace usb

namespace usb {

std::string port_path(std::uint8_t bus, const std::vector<std::uint8_t>& ports) {
  std::string out = std::to_string(bus);
  for (std::size_t i = 0; i < ports.size(); ++i) out += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
  return out;
}

std::string port_path(const UsbDev& d) {
  return port_path(d.bus, d.port_numbers);
}

tv::Result<std::optional<UsbDev>> wait_for_bootloader_at(Context& ctx, tv::Clock& clock, const std::string& path,
                                                         std::uint64_t timeout_ms) {
  const tv::Duration deadline = deadline_after(clock.now(), timeout_ms);

  clock.sleep_for(kFirstLook);
  for (;;) {
    // The deadline is judged by when the look began: with several units
    // sharing a virtual clock, others' sleeps may pass while this one lists.
    const tv::Duration looked = clock.now();
    TV_ASSIGN_OR_RETURN(const auto list, enumerate(ctx));
    for (const auto& d : list)
      if (is_boot(d) && port_path(d) == path) return std::optional<UsbDev>(d);
    if (looked >= deadline) return std::optional<UsbDev>();
    clock.sleep_for(kPoll);
  }
}

}  // namespace usb
