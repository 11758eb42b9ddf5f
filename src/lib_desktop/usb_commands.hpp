#pragma once
// The page's USB commands: the device list, the one-shot report commands, the
// connected device and the bootloader wait. Plain functions with typed
// arguments; the dispatcher decodes JSON into them.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "lib_desktop/env.hpp"
#include "lib_desktop/state.hpp"
#include "usb/usb.hpp"

namespace app_lib {

// Largest one-shot report, in and out.
inline constexpr std::size_t kMaxReport = 4096;
inline constexpr unsigned kProbeTimeoutMs = 500;

// "input" -> 1, "output" -> 2, "feature" -> 3; exact words only.
tv::Result<std::uint8_t> report_type(std::string_view kind);

tv::Result<std::vector<usb::UsbDev>> list_devices(Env& env);

// The one-shot commands open the device for the call and close it after;
// when `held` (the page's connected device) has it open, they speak through
// that connection instead, holding its lock for the whole exchange.
tv::Result<std::vector<std::uint8_t>> get_report(Env& env, std::uint8_t bus, std::uint8_t address,
                                                 const std::string& kind, std::uint64_t len, UsbState* held = nullptr);
tv::Result<std::uint64_t> send_report(Env& env, std::uint8_t bus, std::uint8_t address, const std::string& kind,
                                      const std::vector<std::uint8_t>& data, std::uint64_t pad_to,
                                      UsbState* held = nullptr);
tv::Result<std::vector<std::uint8_t>> read_report_descriptor(Env& env, std::uint8_t bus, std::uint8_t address,
                                                             UsbState* held = nullptr);

// A link opened for one call, of `kind` at bus/address.
tv::Result<usb::Link> open_link(Env& env, std::uint8_t bus, std::uint8_t address, usb::TargetKind kind);

// Runs `exchange(usb::ReportPipe&)` on the device at bus/address of `kind`:
// through the connected device when it is that one, its lock held
// throughout, else on a link opened for the call and closed after.
template <class Exchange>
auto exchange_with(Env& env, UsbState* held, std::uint8_t bus, std::uint8_t address, usb::TargetKind kind,
                   Exchange&& exchange) -> decltype(exchange(std::declval<usb::ReportPipe&>())) {
  if (held != nullptr) {
    std::lock_guard lock(held->mu);
    if (held->device && held->device->is_at(bus, address) &&
        usb::kind_matches(kind, held->device->at().vendor_id, held->device->at().product_id)) {
      usb::ReportPipe pipe(held->device->get(), UsbDevice::kInterface);
      return exchange(pipe);
    }
  }
  TV_ASSIGN_OR_RETURN(auto link, open_link(env, bus, address, kind));
  auto pipe = link.pipe();
  return exchange(pipe);
}

// Refuses (kind Busy) a job that needs the device at bus/address to itself
// while the connected device holds it.
tv::Status refuse_if_held(UsbState& state, std::uint8_t bus, std::uint8_t address);

// The connected device. Each holds the state lock for the whole command.
tv::Result<bool> hid_request_device(Env& env, UsbState& state, std::uint16_t vendor_id, std::uint16_t product_id);
bool hid_check_device(UsbState& state);
void hid_disconnect_device(UsbState& state);
tv::Status hid_send_report(UsbState& state, std::uint8_t report_id, const std::vector<std::uint8_t>& data);
tv::Result<std::vector<std::uint8_t>> hid_receive_feature_report(UsbState& state, std::uint8_t report_id,
                                                                 std::uint64_t length);

// Longest wait the page may ask for. The wait holds the command thread, so a
// larger timeout is refused (a caller's mistake, not something to shorten quietly).
inline constexpr std::uint64_t kMaxBootWaitMs = 10ULL * 60 * 1000;

// vendor_id is accepted and not used. A timeout above kMaxBootWaitMs is refused
// before the bus is looked at.
tv::Result<std::optional<usb::UsbDev>> wait_for_boot(Env& env, const std::vector<std::string>& known,
                                                     std::uint64_t timeout_ms,
                                                     std::optional<std::uint16_t> vendor_id = std::nullopt);

// The process-wide context of the environment's backend.
tv::Result<usb::Context*> shared_context(Env& env);

}  // namespace app_lib
