// The global options and the USB stack behind the CLI's device subcommands:
// real libusb or the simulated bus, on the real or a virtual clock, optionally
// traced.
#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/output_files.hpp"
#include "common/precise_clock.hpp"
#include "proto/session.hpp"
#include "sim/boot_chip.hpp"
#include "sim/demo.hpp"
#include "sim/sim_script.hpp"
#include "usb/libusb_backend.hpp"
#include "usb/trace.hpp"

namespace cli {

struct UsbRuntime {
  tv::SteadyClock steady;
  tv::VirtualClock virtual_clock;
  // A flash's thousands of 5 ms pauses must end on time (see PreciseSteadyClock).
  tv::PreciseSteadyClock precise;
  std::unique_ptr<usb::Backend> real;
  sim::DemoBus demo;
  sim::FlashBus scripted;
  sim::FleetBus fleet;
  std::unique_ptr<usb::TraceBackend> trace;
  std::unique_ptr<tv::Clock> traced_clock;
  std::unique_ptr<app_lib::Env> env;
};

void add_global_options(CLI::App& app, CliContext& ctx) {
  app.add_flag("--json", ctx.json, "Print exactly one JSON document on stdout, whatever the outcome");
  auto* quiet = app.add_flag("-q,--quiet", ctx.quiet, "Show progress and the result only");
  app.add_flag("-v,--verbose", ctx.verbose, "Show the protocol lines (frames and hex dumps) as well")->excludes(quiet);
  app.add_option("--events", ctx.events, "Write every event of a job to FILE as JSON lines");
  app.add_flag("--simulate", ctx.simulate, "Use a simulated bus holding one controller (bus 1, address 1)");
  app.add_flag("--virtual-time", ctx.virtual_time,
               "With --simulate: run on a virtual clock, every wait passes at once");
  app.add_option("--usb-trace", ctx.usb_trace, "Write every USB control transfer and pause to FILE as JSON lines");
  app.add_option("--sim-script", ctx.sim_script,
                 "With --simulate: script the bootloader chip from FILE (see docs/sim-script.md)");
  app.add_option("--sim-controllers", ctx.sim_controllers,
                 "With --simulate: this many controllers on ports 1-1, 1-2, ... (serials KL-000001, ...); "
                 "0: an empty bus")
      ->check(CLI::Range(0, 127));
}

app_lib::Env* usb_env(CliContext& ctx) {
  if (ctx.usb) return ctx.usb->env.get();
  if ((ctx.virtual_time || !ctx.sim_script.empty() || ctx.sim_controllers != 1) && !ctx.simulate) {
    fail_usage(ctx, "--virtual-time, --sim-script and --sim-controllers need --simulate");
    return nullptr;
  }
  // Before the trace is opened: it must not be the script it runs, nor the events file.
  if (auto clear = check_outputs(ctx, {}); !clear) {
    fail(ctx, clear.err());
    return nullptr;
  }
  auto rt = std::make_shared<UsbRuntime>();
  tv::Clock& base = ctx.virtual_time ? static_cast<tv::Clock&>(rt->virtual_clock) : rt->steady;
  usb::Backend* backend = nullptr;
  std::optional<sim::BootScript> script;
  if (ctx.simulate && !ctx.sim_script.empty()) {
    auto loaded = sim::load_boot_script(ctx.sim_script);
    // A script that cannot be used is a usage error, whatever the reason.
    if (!loaded) {
      fail_usage(ctx, loaded.error());
      return nullptr;
    }
    script = std::move(*loaded);
    ctx.sim_cancel_at_check = script->cancel_at_check;
  }
  // Units coming and going need the bus of several units, even for one.
  const bool changes = script && (!script->arrivals.empty() || !script->removals.empty());
  if (ctx.simulate && (ctx.sim_controllers != 1 || changes)) {
    if (script) ctx.sim_script_port = script->port;
    rt->fleet =
        sim::make_fleet_bus(base, static_cast<std::size_t>(ctx.sim_controllers), script.value_or(sim::BootScript{}));
    for (std::size_t k = 0; k < rt->fleet.chips.size(); ++k)
      ctx.sim_fleet_chips.emplace_back(rt->fleet.ports[k], rt->fleet.chips[k]);
    backend = rt->fleet.bus.get();
  } else if (script) {
    rt->scripted = sim::make_flash_bus(base, std::move(*script));
    ctx.sim_chips = rt->scripted.chips;
    backend = rt->scripted.bus.get();
  } else if (ctx.simulate) {
    // The controller resets into a bootloader chip that can be flashed.
    ctx.sim_chips = std::make_shared<sim::BootChipFactory>();
    rt->demo = sim::make_demo_bus(base, sim::with_boot_chips(ctx.sim_chips).after_reset);
    backend = rt->demo.bus.get();
  } else {
    rt->real = usb::make_libusb_backend();
    backend = rt->real.get();
  }
  tv::Clock* clock = ctx.virtual_time ? &base : static_cast<tv::Clock*>(&rt->steady);
  if (!ctx.usb_trace.empty()) {
    auto file = open_output(ctx, "USB trace", ctx.usb_trace, tv::OutputMode::Truncate);
    if (!file) {
      fail_usage(ctx, file.error());
      return nullptr;
    }
    rt->trace = std::make_unique<usb::TraceBackend>(*backend, base, std::move(*file));
    backend = rt->trace.get();
    // Pauses become trace lines; on the real clock they still end on time.
    rt->traced_clock = rt->trace->traced_clock(ctx.virtual_time ? base : static_cast<tv::Clock&>(rt->precise));
    clock = rt->traced_clock.get();
  }
  rt->env = std::make_unique<app_lib::Env>(app_lib::Env{*backend, *clock, nullptr});
  ctx.usb = rt;
  return rt->env.get();
}

}  // namespace cli
