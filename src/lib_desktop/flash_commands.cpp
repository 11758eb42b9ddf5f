#include "lib_desktop/flash_commands.hpp"

#include <fmt/format.h>

#include "lib_desktop/files.hpp"
#include "lib_desktop/json_flash.hpp"
#include "lib_desktop/mva_info.hpp"
#include "mva/mva.hpp"
#include "proto/session.hpp"
#include "usb/usb.hpp"

namespace app_lib {

namespace {

// Releases the running guard however the flash ends.
class RunningGuard {
 public:
  explicit RunningGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  ~RunningGuard() { flag_->store(false); }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

tv::Result<usb::Context*> shared_context(Env& env) {
  usb::Context* ctx = nullptr;
  const int rc = env.usb.shared_context(ctx);
  if (rc < 0 || ctx == nullptr) return tv::err(tv::ErrorKind::Usb, usb::error_text(rc < 0 ? rc : -99));
  return ctx;
}

tv::Result<proto::FlashReport> flash_worker(Env& env, const std::shared_ptr<std::atomic<bool>>& cancel,
                                            std::uint8_t bus, std::uint8_t address, const std::string& path,
                                            const proto::FlashOptions& options, std::ostream* log,
                                            const std::function<void()>& on_check) {
  EmitterSink sink(env.emitter);
  // The worker's own status lines go to the page only.
  auto page_line = [&](const char* level, std::string msg) { sink.on_log(proto::LogEvent{level, std::move(msg)}); };

  auto file = read_file(path);
  if (!file) return file.err();
  auto model = mva::parse(*file);
  if (!model) return model.err();

  auto ctx = shared_context(env);
  if (!ctx) return ctx.err();
  auto devices = usb::enumerate(**ctx);
  if (!devices) return devices.err();

  std::optional<usb::UsbDev> boot;
  for (const auto& d : *devices) {
    if (d.bus == bus && d.address == address && usb::is_boot(d)) boot = d;
  }
  if (boot) {
    page_line("info", "Chip đã ở Boot mode (0000:2244) — bỏ qua reset");
  } else {
    auto sdk = usb::Link::open_filtered(**ctx, bus, address, usb::TargetKind::Sdk);
    if (!sdk) return sdk.err();
    const proto::ResetResult reset = proto::reset_to_boot(*sdk, proto::kResetDefaultLen);
    if (reset.ack) {
      page_line("info", "ACK 0x55 — chờ Unnamed Device 0000:2244…");
    } else {
      page_line("warn", "Không thấy ACK — vẫn chờ 0000:2244…");
    }
    // The application-mode link stays open until the wait has ended, whatever it gives.
    auto found = usb::wait_for_bootloader(**ctx, env.clock, {usb::device_key(bus, address)}, kBootWaitMs);
    { auto closing = std::move(*sdk); }
    if (!found) return found.err();
    if (!*found) return tv::err(tv::ErrorKind::Timeout, "Timeout: không thấy bootloader 0000:2244 sau khi reset.");
    boot = **found;
  }

  page_line("info", fmt::format("Boot device: {} {:04X}:{:04X} bus {} addr {}",
                                boot->product.empty() ? "Unnamed Device" : boot->product, boot->vendor_id,
                                boot->product_id, boot->bus, boot->address));
  auto link = usb::Link::open_filtered(**ctx, boot->bus, boot->address, usb::TargetKind::Boot);
  if (!link) return link.err();

  // On the real clock the job's pauses end on time (see PreciseSteadyClock); a
  // test's virtual clock is used as it is.
  proto::PreciseSteadyClock precise;
  tv::Clock& pace = dynamic_cast<tv::SteadyClock*>(&env.clock) ? static_cast<tv::Clock&>(precise) : env.clock;
  proto::Session session(cancel, env.emitter ? &sink : nullptr, options.dry_run, pace, log);
  session.set_check_observer(on_check);
  return proto::flash(session, *link, *model, *file, options);
}

}  // namespace

tv::Result<proto::ResetResult> reset_to_boot(Env& env, std::uint8_t bus, std::uint8_t address,
                                             std::uint64_t payload_len) {
  auto ctx = shared_context(env);
  if (!ctx) return ctx.err();
  auto link = usb::Link::open_filtered(**ctx, bus, address, usb::TargetKind::Any);
  if (!link) return link.err();
  return proto::reset_to_boot(*link, payload_len);
}

tv::Result<proto::FlashReport> flash_mva(Env& env, FlashState& state, std::uint8_t bus, std::uint8_t address,
                                         const std::string& path, const proto::FlashOptions& options,
                                         std::ostream* log) {
  if (auto st = check_path(path); !st) return st.err();
  // A refused second job must leave the running job's cancel flag alone.
  bool idle = false;
  if (!state.running->compare_exchange_strong(idle, true)) return tv::err(kAnotherFlashRunning);
  RunningGuard guard(state.running);
  std::shared_ptr<std::atomic<bool>> cancel = state.cancel;
  cancel->store(false);
  proto::TimerSlackScope slack;
  return flash_worker(env, cancel, bus, address, path, options, log, state.on_cancel_check);
}

void cancel_flash(FlashState& state) {
  state.cancel->store(true);
}

}  // namespace app_lib
