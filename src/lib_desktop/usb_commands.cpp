/*
 * Carries the page's USB commands from typed arguments to the bus. The one-shot report commands
 * wrap their work in a lambda for exchange_with, which picks the held connection or a temporary
 * link on the shared context. The hid_ functions instead work on the single connection in
 * UsbState, under its mutex: hid_request_device fills it, hid_disconnect_device empties it, and
 * the send and receive calls fail with kDeviceNotOpened while it is empty. A held connection owns
 * a context of its own, separate from the shared one.
 */
#include "lib_desktop/usb_commands.hpp"

#include <fmt/format.h>
#include <libusb.h>

#include <algorithm>

#include "common/messages.hpp"

namespace app_lib {

tv::Result<std::uint8_t> report_type(std::string_view kind) {
  if (kind == "input") return std::uint8_t{usb::kReportInput};
  if (kind == "output") return std::uint8_t{usb::kReportOutput};
  if (kind == "feature") return std::uint8_t{usb::kReportFeature};
  return tv::err(tv::ErrorKind::Invalid, tv::msg::invalid_report_type(kind));
}

tv::Result<usb::Context*> shared_context(Env& env) {
  usb::Context* ctx = nullptr;
  int rc = env.usb.shared_context(ctx);
  // A call that reports success but leaves the pointer null becomes LIBUSB_ERROR_OTHER, so callers
  // may dereference the result without a check of their own.
  if (rc < 0 || ctx == nullptr) return tv::err(tv::ErrorKind::Usb, usb::error_text(rc < 0 ? rc : LIBUSB_ERROR_OTHER));
  return ctx;
}

tv::Result<usb::Link> open_link(Env& env, std::uint8_t bus, std::uint8_t address, usb::TargetKind kind) {
  TV_ASSIGN_OR_RETURN(auto ctx, shared_context(env));
  return usb::Link::open_filtered(*ctx, bus, address, kind);
}

namespace {

// Asks for a feature report and throws the bytes away: a count of zero or more means the device
// answered, a negative result that it did not. Callers hold the state lock, so the short timeout
// also limits how long other commands wait.
bool probe(UsbDevice& dev) {
  unsigned char buf[9] = {};
  return dev.handle().control_transfer(usb::kRequestClassInterfaceIn, usb::kHidGetReport,
                                       usb::report_value(usb::kReportFeature), UsbDevice::kInterface, buf, sizeof buf,
                                       kProbeTimeoutMs) >= 0;
}

}  // namespace

tv::Result<std::vector<usb::UsbDev>> list_devices(Env& env) {
  TV_ASSIGN_OR_RETURN(auto ctx, shared_context(env));
  return usb::enumerate(*ctx);
}

tv::Result<std::vector<std::uint8_t>> get_report(Env& env, std::uint8_t bus, std::uint8_t address,
                                                 const std::string& kind, std::uint64_t len, UsbState* held) {
  return exchange_with(env, held, bus, address, usb::TargetKind::Any,
                       [&](usb::ReportPipe& pipe) -> tv::Result<std::vector<std::uint8_t>> {
                         // Device errors come first: a bad kind word still opens and closes the device.
                         TV_ASSIGN_OR_RETURN(const std::uint8_t type, report_type(kind));
                         // Out-of-range lengths are adjusted, not refused: 0 asks for 1 byte and
                         // 10,000 for 4096. The clamp runs in 64 bits, before the narrowing to
                         // size_t.
                         const auto count = static_cast<std::size_t>(std::clamp<std::uint64_t>(len, 1, kMaxReport));
                         return pipe.get_report(type, count);
                       });
}

tv::Result<std::uint64_t> send_report(Env& env, std::uint8_t bus, std::uint8_t address, const std::string& kind,
                                      const std::vector<std::uint8_t>& data, std::uint64_t pad_to, UsbState* held) {
  return exchange_with(
      env, held, bus, address, usb::TargetKind::Any, [&](usb::ReportPipe& pipe) -> tv::Result<std::uint64_t> {
        const std::size_t n = data.size();
        // Oversized data is refused because cutting it would lose bytes, whereas an oversized
        // pad_to below is merely lowered to the limit.
        if (n > kMaxReport) return tv::err(tv::ErrorKind::Invalid, tv::msg::payload_too_long(n, kMaxReport));
        const std::uint64_t floor = std::max<std::uint64_t>(n, 1);
        // With 10 data bytes, pad_to 64 gives 64 bytes (54 zeros at the end), pad_to 5 gives 10
        // and pad_to 9999 gives 4096; no data and no padding still gives one zero byte. The size
        // is never below n, so the copy fits.
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(pad_to, floor), kMaxReport));
        std::vector<std::uint8_t> buf(size, 0);
        std::copy(data.begin(), data.end(), buf.begin());
        // Checked after the length, so data that is too long is reported ahead of a bad kind word.
        TV_ASSIGN_OR_RETURN(const std::uint8_t type, report_type(kind));
        TV_ASSIGN_OR_RETURN(const auto sent, pipe.set_report(type, buf));
        return static_cast<std::uint64_t>(sent);
      });
}

tv::Result<std::vector<std::uint8_t>> read_report_descriptor(Env& env, std::uint8_t bus, std::uint8_t address,
                                                             UsbState* held) {
  return exchange_with(env, held, bus, address, usb::TargetKind::Any,
                       [](usb::ReportPipe& pipe) { return pipe.read_report_descriptor(); });
}

tv::Status refuse_if_held(UsbState& state, std::uint8_t bus, std::uint8_t address) {
  // Held just for the comparison, so the answer describes this moment.
  std::lock_guard lock(state.mu);
  if (state.device && state.device->is_at(bus, address))
    return tv::err(tv::ErrorKind::Busy, tv::msg::console_holds_device(bus, address));
  return {};
}

// True means a connection is held, false that no attached device has these IDs; USB failures come
// back as errors. Since a live connection wins over the arguments, true does not prove that the
// held device has the requested IDs.
tv::Result<bool> hid_request_device(Env& env, UsbState& state, std::uint16_t vendor_id, std::uint16_t product_id) {
  std::lock_guard lock(state.mu);
  if (state.device) {
    // A live connection is kept whatever was asked for.
    if (probe(*state.device)) return true;
    // Dropped before the search, so if nothing is found or opening fails, the state is left empty
    // instead of keeping a dead connection.
    state.device.reset();
  }

  std::unique_ptr<usb::Context> ctx;
  int rc = env.usb.new_context(ctx);
  if (rc < 0 || !ctx) return tv::err(tv::ErrorKind::Usb, usb::error_text(rc < 0 ? rc : LIBUSB_ERROR_OTHER));

  // Declared after ctx so that an early return destroys the handle before the context it came
  // from.
  std::unique_ptr<usb::DeviceHandle> handle;
  HeldAt at;
  {
    std::vector<std::shared_ptr<usb::Device>> list;
    rc = ctx->get_device_list(list);
    if (rc < 0) return tv::err(tv::ErrorKind::Usb, usb::error_text(rc), rc);
    std::shared_ptr<usb::Device> target;
    for (const auto& dev : list) {
      usb::DeviceDescriptor desc;
      // A descriptor that cannot be read ends the whole command, even if a matching device comes
      // later in the list.
      rc = dev->get_device_descriptor(desc);
      if (rc < 0) return tv::err(tv::ErrorKind::Usb, usb::error_text(rc), rc);
      // The first match in list order wins, so two devices with the same IDs cannot be told apart
      // here.
      if (desc.vendor_id == vendor_id && desc.product_id == product_id) {
        target = dev;
        break;
      }
    }
    if (!target) return false;
    at = HeldAt{target->bus_number(), target->device_address(), vendor_id, product_id};
    rc = target->open(handle);
    // Success without a handle is turned into an error, because the handle is dereferenced below.
    if (rc == 0 && !handle) rc = LIBUSB_ERROR_NO_DEVICE;
    if (rc < 0) return tv::err(tv::ErrorKind::NotFound, tv::msg::open_device_failed(usb::error_text(rc)), rc);
  }  // the list and its references go before the device is stored

  // Must come before the claim: libusb detaches a kernel driver while claiming the interface and
  // reattaches it on release. The result is ignored, as some platforms do not support this.
  handle->set_auto_detach_kernel_driver(1);
  // A failed claim does not fail the command; the outcome is stored with the connection.
  const bool claimed = handle->claim_interface(UsbDevice::kInterface) == 0;
  state.device.emplace(std::move(ctx), std::move(handle), claimed, at);
  return true;
}

// A failed probe leaves the connection stored; hid_request_device or hid_disconnect_device is what
// drops it.
bool hid_check_device(UsbState& state) {
  std::lock_guard lock(state.mu);
  return state.device && probe(*state.device);
}

void hid_disconnect_device(UsbState& state) {
  std::lock_guard lock(state.mu);
  state.device.reset();
}

// The report ID travels in the request value built by report_value; the data bytes go out
// unchanged, with no ID put in front.
tv::Status hid_send_report(UsbState& state, std::uint8_t report_id, const std::vector<std::uint8_t>& data) {
  std::lock_guard lock(state.mu);
  if (!state.device) return tv::err(tv::ErrorKind::NotFound, std::string(tv::msg::kDeviceNotOpened));
  // Has to precede the 16-bit cast of the length below, which by itself would turn 65,537 into 1.
  if (auto st = usb::check_control_length(data.size()); !st) return st;
  // The transfer takes a writable buffer, which the const argument cannot provide.
  std::vector<std::uint8_t> buf = data;
  int rc = state.device->handle().control_transfer(
      usb::kRequestClassInterfaceOut, usb::kHidSetReport, usb::report_value(usb::kReportOutput, report_id),
      UsbDevice::kInterface, buf.data(), static_cast<std::uint16_t>(buf.size()), usb::kTransferTimeoutMs);
  if (rc < 0) return tv::err(tv::ErrorKind::Usb, usb::error_text(rc), rc);
  return {};
}

tv::Result<std::vector<std::uint8_t>> hid_receive_feature_report(UsbState& state, std::uint8_t report_id,
                                                                 std::uint64_t length) {
  std::lock_guard lock(state.mu);
  if (!state.device) return tv::err(tv::ErrorKind::NotFound, std::string(tv::msg::kDeviceNotOpened));
  if (auto st = usb::check_control_length(static_cast<std::size_t>(length)); !st) return st.err();
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(length), 0);
  int rc = state.device->handle().control_transfer(
      usb::kRequestClassInterfaceIn, usb::kHidGetReport, usb::report_value(usb::kReportFeature, report_id),
      UsbDevice::kInterface, buf.data(), static_cast<std::uint16_t>(buf.size()), usb::kTransferTimeoutMs);
  if (rc < 0) return tv::err(tv::ErrorKind::Usb, usb::error_text(rc), rc);
  // Trims the zero-filled buffer to what arrived: 64 bytes requested and 8 received gives 8. The
  // min keeps resize from ever growing it.
  buf.resize(std::min(buf.size(), static_cast<std::size_t>(rc)));
  return buf;
}

tv::Result<std::optional<usb::UsbDev>> wait_for_boot(Env& env, const std::vector<std::string>& known,
                                                     std::uint64_t timeout_ms, std::optional<std::uint16_t>) {
  // The limit itself is accepted: 600,000 ms passes, 600,001 does not.
  if (timeout_ms > kMaxBootWaitMs)
    return tv::err(tv::ErrorKind::Invalid,
                   fmt::format("timeoutMs {} vượt quá giới hạn {} ms (10 phút)", timeout_ms, kMaxBootWaitMs));
  TV_ASSIGN_OR_RETURN(auto ctx, shared_context(env));
  return usb::wait_for_bootloader(*ctx, env.clock, known, timeout_ms);
}

}  // namespace app_lib
