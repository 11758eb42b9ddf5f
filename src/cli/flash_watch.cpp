// tonvale-cli flash --watch FILE [--count N]: a headless station. Every unit
// attached at the start and each one plugged in later is flashed once, until
// it is unplugged; the run ends after N units with --count, otherwise at
// Ctrl-C, whose first press takes no new unit and cancels the running ones.
// The exit code is the most severe unit's, as with --all.
#include <cstdio>
#include <map>
#include <mutex>

#include "cli/events.hpp"
#include "cli/flash.hpp"
#include "cli/fleet_view.hpp"
#include "cli/output.hpp"
#include "cli/output_files.hpp"
#include "lib_desktop/station.hpp"
#include "sim/boot_chip.hpp"

namespace cli {

void run_watch(CliContext& ctx, const FlashArgs& args) {
  const proto::FlashOptions opt = flash_options(args);
  app_lib::json extra = app_lib::json::object();
  const auto judged = judge_file_or_fail(ctx, args, extra);
  if (!judged) return;
  const app_lib::MvaInfo& info = judged->info;

  app_lib::Env* env = usb_env(ctx);
  if (!env) return;
  auto record = open_record_if_asked(ctx, args);
  if (!record) return fail(ctx, record.err(), extra);
  auto events = open_events_if_asked(ctx, env->clock);
  if (!events) return fail(ctx, events.err(), extra);

  FleetView view(ctx, env->clock, info, opt, {}, extra["file"], record->get(), events->get(),
                 record_context_of(args, judged->bytes, info));
  app_lib::Station station(*env, view);
  SimCancels sim_cancels(ctx, station);
  app_lib::StationConfig cfg;
  cfg.options = opt;
  cfg.auto_mode = true;
  if (args.count > 0) cfg.count = args.count;
  const auto start = env->clock.now();
  {
    CtrlC ctrl_c([&station] { station.cancel_all(); }, "Stopping: no new units; cancelling those running…");
    auto started = station.start(judged->bytes, info.mva, cfg);
    if (!started) return fail(ctx, started.err(), extra, kFlashFailed);
    if (!ctx.quiet && !ctx.json)
      std::fprintf(stderr, "watching for units (%zu attached)%s\n", started->size(), cfg.count ? "" : "; Ctrl-C stops");
    station.wait();
  }
  view.summarize(station.status().total, env->clock.now() - start);
}

}  // namespace cli
