#include "lib_desktop/flash_commands.hpp"

#include <fmt/format.h>

#include "common/messages.hpp"
#include "common/precise_clock.hpp"
#include "lib_desktop/file_check.hpp"
#include "lib_desktop/json_flash.hpp"
#include "lib_desktop/mva_info.hpp"
#include "lib_desktop/unit.hpp"
#include "lib_desktop/usb_commands.hpp"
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

// The run of one flash up to the job's answer. `ended` learns the unit's port
// path as soon as it is known, so that the caller can follow it afterwards.
tv::Result<proto::FlashReport> run_flash(Env& env, proto::StepFeed& steps, proto::EventSink* sink,
                                         const std::shared_ptr<std::atomic<bool>>& cancel, std::uint8_t bus,
                                         std::uint8_t address, const std::string& path,
                                         const proto::FlashOptions& options, std::ostream* log,
                                         const std::optional<proto::Expect>& expect,
                                         const std::function<void()>& on_check, UnitPlace& ended) {
  // The worker's own status lines go to the page only.
  auto page_line = [&](const char* level, std::string msg) {
    if (sink) sink->on_log(proto::LogEvent{level, std::move(msg)});
  };

  // The file the technician confirmed, as the job will see it: judged here,
  // before any USB traffic, so that a file the job would refuse never restarts
  // a working controller. A refusal says what was found on disk.
  steps.start(proto::Step::Check);
  proto::FoundFile found;
  auto checked = check_file(path, expect, found);
  if (!checked) {
    steps.fail(checked.error(), found);
    return checked.err();
  }
  const auto& [file, model] = *checked;
  steps.done();

  // Looking the controller up is the first part of bringing it into its bootloader.
  steps.enter(proto::Step::Reset);
  TV_ASSIGN_OR_RETURN(auto ctx, shared_context(env));
  TV_ASSIGN_OR_RETURN(std::optional<usb::UsbDev> boot, device_at(*ctx, bus, address));
  if (boot) {
    ended = place_of(*boot);
  } else {
    ended.mode = Mode::Absent;
  }
  if (boot && usb::is_boot(*boot)) {
    const std::string already = "Chip đã ở Boot mode (0000:2244) — bỏ qua reset";
    page_line("info", already);
    steps.skip(proto::Step::Reset, already);
    steps.skip(proto::Step::Wait, already);
  } else {
    steps.start(proto::Step::Reset);
    auto reset_sent = [&](bool ack) {
      std::optional<std::string> no_ack;
      if (ack) {
        page_line("info", std::string(tv::msg::kResetAck));
      } else {
        no_ack = std::string(tv::msg::kResetNoAck);
        page_line("warn", *no_ack);
      }
      steps.done(no_ack);
      steps.start(proto::Step::Wait);
    };
    TV_ASSIGN_OR_RETURN(boot, bring_to_bootloader(env, *ctx, bus, address, std::nullopt, reset_sent));
    ended = place_of(*boot);
    // Where the bootloader came up: the page follows the unit there.
    steps.done(fmt::format("{}:{}", boot->bus, boot->address));
  }

  page_line("info", fmt::format("Boot device: {} {:04X}:{:04X} bus {} addr {}",
                                boot->product.empty() ? "Unnamed Device" : boot->product, boot->vendor_id,
                                boot->product_id, boot->bus, boot->address));
  // Opening the bootloader is the start of talking to it.
  steps.enter(proto::Step::Answer);
  TV_ASSIGN_OR_RETURN(auto link, usb::Link::open_filtered(*ctx, boot->bus, boot->address, usb::TargetKind::Boot));

  // On the real clock the job's pauses end on time (see PreciseSteadyClock); a
  // test's virtual clock is used as it is.
  tv::PreciseSteadyClock precise;
  tv::Clock& pace = tv::pacing_clock(env.clock, precise);
  proto::Session session(cancel, sink, options.dry_run, pace, log);
  session.set_check_observer(on_check);
  session.set_steps(&steps);
  session.set_return_followed(true);
  return proto::flash(session, link, model, file, options);
}

// The whole flash: the run, then the unit followed by its port to where it
// ends, which decides the outcome. The Finish step ends when the unit is back.
tv::Result<proto::FlashReport> flash_worker(Env& env, proto::StepFeed& steps, proto::EventSink* sink,
                                            const std::shared_ptr<std::atomic<bool>>& cancel, std::uint8_t bus,
                                            std::uint8_t address, const std::string& path,
                                            const proto::FlashOptions& options, std::ostream* log,
                                            const std::optional<proto::Expect>& expect,
                                            const std::function<void()>& on_check, UnitPlace& ended) {
  auto job = run_flash(env, steps, sink, cancel, bus, address, path, options, log, expect, on_check, ended);
  // Never seen: nothing to follow.
  if (ended.port.empty()) return job;
  ended = place_after_job(env, ended.port, job);
  auto r = judge_ending(std::move(job), ended, options.dry_run);
  if (r && !options.dry_run) steps.done(fmt::format("{}:{}", ended.bus, ended.address));
  return r;
}

}  // namespace

tv::Result<proto::ResetResult> reset_to_boot(Env& env, std::uint8_t bus, std::uint8_t address,
                                             std::uint64_t payload_len) {
  TV_ASSIGN_OR_RETURN(auto ctx, shared_context(env));
  TV_ASSIGN_OR_RETURN(auto link, usb::Link::open_filtered(*ctx, bus, address, usb::TargetKind::Any));
  return proto::reset_to_boot(link, payload_len);
}

tv::Result<proto::FlashReport> flash_mva(Env& env, FlashState& state, std::uint8_t bus, std::uint8_t address,
                                         const std::string& path, const proto::FlashOptions& options, std::ostream* log,
                                         const std::optional<proto::Expect>& expect, UnitPlace* ended) {
  EmitterSink sink(env.emitter);
  return flash_mva(env, state, env.emitter ? &sink : nullptr, bus, address, path, options, log, expect, ended);
}

tv::Result<proto::FlashReport> flash_mva(Env& env, FlashState& state, proto::EventSink* events, std::uint8_t bus,
                                         std::uint8_t address, const std::string& path,
                                         const proto::FlashOptions& options, std::ostream* log,
                                         const std::optional<proto::Expect>& expect, UnitPlace* ended) {
  // A refused second job must leave the running job's cancel flag alone, and
  // must not speak on the running job's step feed.
  bool idle = false;
  if (!state.running->compare_exchange_strong(idle, true)) return tv::err(std::string(tv::msg::kAnotherFlashRunning));
  RunningGuard guard(state.running);
  std::shared_ptr<std::atomic<bool>> cancel = state.cancel;
  cancel->store(false);
  tv::TimerSlackScope slack;
  proto::StepFeed steps(events);
  UnitPlace place;
  auto r =
      flash_worker(env, steps, events, cancel, bus, address, path, options, log, expect, state.on_cancel_check, place);
  if (ended) *ended = place;
  // The job has already failed its own step; a failure before it lands here.
  if (!r) steps.fail(r.error());
  return r;
}

void cancel_flash(FlashState& state) {
  state.cancel->store(true);
}

std::optional<std::string> close_question(const FlashState& state) {
  if (!state.running->load()) return std::nullopt;
  return std::string(kCloseWhileFlashing);
}

}  // namespace app_lib
