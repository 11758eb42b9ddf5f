// The USB stack behind the CLI's device subcommands: real libusb or the
// simulated bus, optionally traced.
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands.hpp"
#include "sim/boot_chip.hpp"
#include "sim/demo.hpp"
#include "sim/sim_script.hpp"
#include "sim/trace.hpp"
#include "usb/libusb_backend.hpp"

namespace cli {

struct UsbRuntime {
  tv::SteadyClock clock;
  std::unique_ptr<usb::Backend> real;
  sim::DemoBus demo;
  sim::FlashBus scripted;
  std::unique_ptr<sim::TraceBackend> trace;
  std::unique_ptr<app_lib::Env> env;
};

void add_usb_options(CLI::App& app, CliContext& ctx) {
  app.add_flag("--simulate", ctx.simulate, "Use a simulated bus holding one controller (bus 1, address 1)");
  app.add_option("--usb-trace", ctx.usb_trace, "Write every USB control transfer to FILE as JSON lines");
  app.add_option("--sim-script", ctx.sim_script,
                 "With --simulate: script the bootloader chip from FILE (see docs/sim-script.md)");
}

app_lib::Env* usb_env(CliContext& ctx) {
  if (ctx.usb) return ctx.usb->env.get();
  auto rt = std::make_shared<UsbRuntime>();
  usb::Backend* backend = nullptr;
  if (ctx.simulate && !ctx.sim_script.empty()) {
    auto script = sim::load_boot_script(ctx.sim_script);
    if (!script) {
      std::fprintf(stderr, "%s\n", script.error().c_str());
      ctx.exit_code = 1;
      return nullptr;
    }
    rt->scripted = sim::make_flash_bus(rt->clock, std::move(*script));
    ctx.sim_chips = rt->scripted.chips;
    backend = rt->scripted.bus.get();
  } else if (ctx.simulate) {
    // The controller resets into a bootloader chip that can be flashed.
    ctx.sim_chips = std::make_shared<sim::BootChipFactory>();
    rt->demo = sim::make_demo_bus(rt->clock, sim::with_boot_chips(ctx.sim_chips).after_reset);
    backend = rt->demo.bus.get();
  } else {
    rt->real = usb::make_libusb_backend();
    backend = rt->real.get();
  }
  if (!ctx.usb_trace.empty()) {
    auto trace = sim::TraceBackend::to_file(*backend, rt->clock, ctx.usb_trace);
    if (!trace) {
      std::fprintf(stderr, "%s\n", trace.error().c_str());
      ctx.exit_code = 1;
      return nullptr;
    }
    rt->trace = std::move(*trace);
    backend = rt->trace.get();
  }
  rt->env = std::make_unique<app_lib::Env>(app_lib::Env{*backend, rt->clock, nullptr});
  ctx.usb = rt;
  return rt->env.get();
}

}  // namespace cli
