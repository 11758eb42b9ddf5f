// tonvale-cli wait-boot [--known BUS:ADDR ...] [--timeout MS] [--json]
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands.hpp"
#include "lib_desktop/json_usb.hpp"
#include "lib_desktop/usb_commands.hpp"

namespace cli {

void add_wait_boot(CLI::App& app, CliContext& ctx) {
  struct Opts {
    std::vector<std::string> known;
    std::uint64_t timeout_ms = 9000;
    bool json = false;
  };
  auto opts = std::make_shared<Opts>();
  auto* cmd = app.add_subcommand("wait-boot", "Wait for a bootloader (0000:2244) to appear");
  cmd->add_option("--known", opts->known, "Bootloader to pass over unless it is the only one, as BUS:ADDR");
  cmd->add_option("--timeout", opts->timeout_ms, "Give up after this many milliseconds")->capture_default_str();
  cmd->add_flag("--json", opts->json, "Print the device found (or null) as JSON");
  cmd->callback([&ctx, opts] {
    app_lib::Env* env = usb_env(ctx);
    if (!env) return;
    auto r = app_lib::wait_for_boot(*env, opts->known, opts->timeout_ms);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      usb_hint(r.error());
      ctx.exit_code = 1;
      return;
    }
    if (opts->json) {
      std::printf("%s\n", (*r ? app_lib::encode(**r) : app_lib::json(nullptr)).dump(2).c_str());
    } else if (*r) {
      const usb::UsbDev& d = **r;
      std::printf("%s\n", fmt::format("Bootloader at {} ({:04x}:{:04x} {})", usb::device_key(d.bus, d.address),
                                      d.vendor_id, d.product_id, d.product.empty() ? "(no name)" : d.product)
                              .c_str());
    } else {
      std::printf("No bootloader within %llu ms.\n", static_cast<unsigned long long>(opts->timeout_ms));
    }
    if (!*r) ctx.exit_code = 2;
  });
}

}  // namespace cli
