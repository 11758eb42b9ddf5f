// tonvale-cli flash [--serial S | --bus B --address A] FILE: writes an MVA file
// into a controller with one overall progress line. Ctrl-C cancels the job at
// its next check (a second Ctrl-C quits at once). Afterwards it says where the
// unit is, whatever the outcome.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>

#include "cli/events.hpp"
#include "cli/flash.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "cli/target.hpp"
#include "common/messages.hpp"
#include "common/text.hpp"
#include "lib_desktop/flash_commands.hpp"
#include "lib_desktop/json_flash.hpp"
#include "sim/boot_chip.hpp"

namespace cli {
namespace {

// Frames and hex dumps: shown with -v only.
bool is_protocol_line(const std::string& msg) {
  return msg.starts_with(tv::msg::kFrameLinePrefix) || msg.starts_with(tv::msg::kBasicBodyPrefix);
}

// Draws the job's events on stderr: log lines (as -q/-v allow), the upload
// flags and one overall progress line, redrawn in place on a terminal and
// printed at each region's end otherwise. The --events file, when asked for,
// gets every event as JSON.
class TerminalSink final : public proto::EventSink {
 public:
  TerminalSink(const CliContext& ctx, tv::Clock& clock, FlashProgress& progress, app_lib::Emitter* file)
      : ctx_(ctx), clock_(clock), progress_(progress), file_(file), tty_(isatty(STDERR_FILENO) != 0) {}

  void on_log(const proto::LogEvent& e) override {
    file_.on_log(e);
    progress_.on_log(clock_.now());
    if (ctx_.quiet || (!ctx_.verbose && is_protocol_line(e.msg))) return;
    clear();
    std::fprintf(stderr, "[%s] %s\n", e.level.c_str(), tv::printable(e.msg).c_str());
    std::fflush(stderr);
  }
  void on_flags(const proto::Flags& f) override {
    file_.on_flags(f);
    progress_.on_flags(f);
    if (ctx_.quiet) return;
    clear();
    std::fprintf(stderr, "upload flags: %s\n", flags_text(f).c_str());
    std::fflush(stderr);
  }
  void on_progress(const proto::ProgressEvent& e) override {
    file_.on_progress(e);
    progress_.on_progress(e, clock_.now());
    const std::string line = progress_.line();
    if (tty_) {
      std::fprintf(stderr, "\r\033[K%s", line.c_str());
      bar_shown_ = true;
    } else if (progress_.region_complete()) {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
  }
  void on_step(const proto::StepEvent& e) override { file_.on_step(e); }

  // Ends a half-drawn bar so that the next line starts on its own.
  void clear() {
    if (bar_shown_) std::fprintf(stderr, "\r\033[K");
    bar_shown_ = false;
  }

 private:
  const CliContext& ctx_;
  tv::Clock& clock_;
  FlashProgress& progress_;
  app_lib::EmitterSink file_;
  bool tty_;
  bool bar_shown_ = false;
};

// A finished job: one line on stderr, then its JSON document or its summary on
// stdout. A region the chip asked for and did not get is exit code 8.
void report(CliContext& ctx, const proto::FlashReport& r, const proto::FlashOptions& opt,
            const app_lib::UnitPlace& where, std::chrono::nanoseconds elapsed, std::uint64_t bytes_done,
            const app_lib::json& extra) {
  const auto written = regions_written(r);
  if (opt.dry_run) {
    std::fprintf(stderr, "dry run done in %s: nothing was written\n", human_duration(elapsed).c_str());
  } else {
    std::fprintf(
        stderr, "done in %s: %s\n", human_duration(elapsed).c_str(),
        written.empty()
            ? "nothing written"
            : fmt::format("wrote {} ({})", join(written, ", "), human_bytes(static_cast<double>(bytes_done))).c_str());
  }

  app_lib::json doc = extra;
  doc["flags"] = app_lib::encode(r.flags);
  put_regions(doc, r, opt.dry_run);
  doc["skipped"] = r.skipped;
  doc["warnings"] = r.basic.warnings;
  doc["unit"] = app_lib::encode(where);

  if (!r.skipped_wanted.empty()) {
    const std::string text = skipped_text(r);
    ctx.exit_code = kExitSkipped;
    if (ctx.json) {
      app_lib::json out = error_doc("skipped", text);
      for (const auto& [k, v] : doc.items()) out[k] = v;
      print_doc(ctx, out);
    }
    std::fprintf(stderr, "%s\n", text.c_str());
  } else if (ctx.json) {
    app_lib::json out = ok_doc();
    for (const auto& [k, v] : doc.items()) out[k] = v;
    print_doc(ctx, out);
  }
  if (ctx.json) return;

  std::printf("flags:   %s\n", flags_text(r.flags).c_str());
  if (opt.dry_run) {
    std::printf("DRY RUN — nothing was written; would write: %s\n",
                written.empty() ? "nothing" : join(written, ", ").c_str());
  } else {
    std::printf("written: FlashBoot=%s Code=%s Const=%s Config=%s\n", yes_no(r.wrote_flashboot), yes_no(r.wrote_code),
                yes_no(r.wrote_const), yes_no(r.wrote_config));
  }
  // A dry run reads no answer from the chip: its skips come from the options alone.
  for (const auto& s : r.skipped)
    std::printf("skipped: %s%s\n", s.c_str(), opt.dry_run ? " (by the options: a dry run asks the chip nothing)" : "");
  for (const auto& w : r.basic.warnings) std::printf("warning: %s\n", w.c_str());
  std::printf("unit:    %s\n", app_lib::describe(where).c_str());
  // Read where the unit came back: a unit flashed from its bootloader had none to show before.
  if (!where.serial.empty()) std::printf("serial:  %s, read after the flash\n", tv::printable(where.serial).c_str());
}

}  // namespace

void run_flash(CliContext& ctx, const FlashArgs& args) {
  const proto::FlashOptions opt = flash_options(args);
  app_lib::json extra;
  extra["dry_run"] = args.dry_run;
  extra["unit"] = nullptr;  // known once the device list has been read
  const auto judged = judge_file_or_fail(ctx, args, extra);
  if (!judged) return;
  const app_lib::MvaInfo& info = judged->info;

  app_lib::Env* env = usb_env(ctx);
  if (!env) return;
  auto target = resolve_target(*env, args.target);
  if (!target) return fail(ctx, target.err(), extra, kFlashFailed);

  auto events = open_events_if_asked(ctx, env->clock);
  if (!events) return fail(ctx, events.err(), extra);
  const auto start = env->clock.now();
  FlashProgress progress(info, opt, start);
  TerminalSink terminal(ctx, env->clock, progress, events->get());
  app_lib::FlashState state;
  if (ctx.sim_chips) ctx.sim_chips->set_cancel_hook([&state] { app_lib::cancel_flash(state); });
  if (ctx.sim_cancel_at_check) {
    state.on_cancel_check = [&state, at = *ctx.sim_cancel_at_check, n = std::uint64_t{0}]() mutable {
      if (++n == at) app_lib::cancel_flash(state);
    };
  }

  std::ostream quiet(nullptr);  // the job's lines arrive as events, drawn above
  tv::Result<proto::FlashReport> r = tv::err("");
  app_lib::UnitPlace where;
  {
    CtrlC ctrl_c([&state] { app_lib::cancel_flash(state); });
    r = app_lib::flash_mva(*env, state, &terminal, target->bus, target->address, args.file, opt, &quiet, std::nullopt,
                           &where);
  }
  if (ctx.sim_chips) ctx.sim_chips->set_cancel_hook({});
  terminal.clear();
  const auto elapsed = env->clock.now() - start;
  extra["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();

  if (!r) {
    extra["unit"] = app_lib::encode(where);
    fail(ctx, r.err(), extra, kFlashFailed);
    std::fprintf(stderr, "The unit is %s.\n", app_lib::describe(where).c_str());
    return;
  }
  report(ctx, *r, opt, where, elapsed, progress.done(), extra);
}

}  // namespace cli
