// tonvale-cli flash --all | --port P ... | --serial S --serial T ...: the same
// file into several units at once, one row each, and a summary. The exit code
// is the most severe unit's.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "cli/events.hpp"
#include "cli/flash.hpp"
#include "cli/fleet_view.hpp"
#include "cli/output.hpp"
#include "cli/output_files.hpp"
#include "cli/progress.hpp"
#include "lib_desktop/fleet.hpp"
#include "lib_desktop/usb_commands.hpp"
#include "sim/boot_chip.hpp"

namespace cli {
namespace {

// The units the options name: all of them, or one per --port and --serial.
tv::Result<std::vector<app_lib::FleetUnit>> select_units(app_lib::Env& env, const FlashArgs& args) {
  TV_ASSIGN_OR_RETURN(const auto list, app_lib::list_devices(env));
  const auto all = app_lib::fleet_units(list);
  // --all wins: any ports or serials given beside it are not looked at.
  if (args.all) {
    if (all.empty()) return tv::err(tv::ErrorKind::NotFound, "no controller or bootloader found");
    return all;
  }
  // Nothing named (--record alone): the one unit attached, as a single flash takes it.
  if (args.ports.empty() && args.serials.empty()) {
    if (all.empty()) return tv::err(tv::ErrorKind::NotFound, "no controller or bootloader found");
    if (all.size() > 1)
      return tv::err(tv::ErrorKind::Invalid, fmt::format("{} units are attached; choose them with --all, --port or "
                                                         "--serial",
                                                         all.size()));
    return all;
  }
  std::vector<app_lib::FleetUnit> out;
  // Units are told apart by port, so naming one unit by --port and again by --serial is refused
  // instead of putting it in the list twice.
  auto add = [&](const app_lib::FleetUnit& u) -> tv::Status {
    for (const auto& o : out)
      if (o.key.port == u.key.port) return tv::err(tv::ErrorKind::Invalid, "unit " + u.key.port + " selected twice");
    out.push_back(u);
    return {};
  };
  // Ports come first and serials after them, each in command-line order, and that is the order of
  // the result. The first name that matches nothing ends the selection.
  for (const auto& port : args.ports) {
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& u) { return u.key.port == port; });
    if (it == all.end()) return tv::err(tv::ErrorKind::NotFound, "no controller or bootloader on port " + port);
    TV_TRY(add(*it));
  }
  for (const auto& serial : args.serials) {
    // Pointers into all, which is const and outlives the loop, so they stay valid.
    std::vector<const app_lib::FleetUnit*> hits;
    for (const auto& u : all)
      if (u.key.serial == serial) hits.push_back(&u);
    if (hits.empty()) return tv::err(tv::ErrorKind::NotFound, "no controller with serial " + serial);
    // A serial need not be unique among attached units. Rather than pick one, the error lists the
    // ports, which do tell the units apart.
    if (hits.size() > 1) {
      std::string ports;
      for (const auto* h : hits) ports += (ports.empty() ? "" : ", ") + h->key.port;
      return tv::err(tv::ErrorKind::Invalid,
                     fmt::format("serial {} is on several units (ports {}): name them with --port", serial, ports));
    }
    TV_TRY(add(*hits.front()));
  }
  return out;
}

}  // namespace

void run_fleet(CliContext& ctx, const FlashArgs& args) {
  const proto::FlashOptions opt = flash_options(args);
  app_lib::json extra = app_lib::json::object();
  const auto judged = judge_file_or_fail(ctx, args, extra);
  if (!judged) return;
  const app_lib::json file = extra["file"];
  const app_lib::MvaInfo& info = judged->info;

  app_lib::Env* env = usb_env(ctx);
  if (!env) return;
  auto units = select_units(*env, args);
  if (units && units->empty()) units = tv::err(tv::ErrorKind::NotFound, "no controller or bootloader found");
  if (!units) return fail(ctx, units.err(), extra, kFlashFailed);

  // The outputs are opened only after the units are settled, so a mistyped port does not truncate
  // an existing events file.
  auto record = open_record_if_asked(ctx, args);
  if (!record) return fail(ctx, record.err(), extra);
  auto events = open_events_if_asked(ctx, env->clock);
  if (!events) return fail(ctx, events.err(), extra);

  // The view is given raw pointers to the record and events files, so both owners are declared
  // before it and are destroyed after it.
  FleetView view(ctx, env->clock, info, opt, *units, file, record->get(), events->get(),
                 record_context_of(args, judged->bytes, info));
  // The same rule continues down the function: fleet points at view, and sim_cancels hooks into
  // fleet. Destruction runs in reverse, so the hooks are cleared while fleet still exists.
  app_lib::FleetFlash fleet(*env, *units, &view);
  SimCancels sim_cancels(ctx, fleet);
  const auto start = env->clock.now();
  std::vector<app_lib::UnitOutcome> out;
  {
    // cancel_all is called from the Ctrl-C thread while run blocks this one. The inner block ends
    // that thread as soon as run returns, so the summary is printed with the earlier signal mask
    // back in place.
    CtrlC ctrl_c([&fleet] { fleet.cancel_all(); });
    out = fleet.run(judged->bytes, info.mva, opt);
  }
  const auto elapsed = env->clock.now() - start;

  view.summarize(out.size(), elapsed);
}

}  // namespace cli
