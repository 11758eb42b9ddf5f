// tonvale-cli wait-boot [--known BUS:ADDR ...] [--timeout MS]: the page's
// bootloader wait, as it is. Exit 7 when no bootloader came.
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "common/text.hpp"
#include "lib_desktop/flash_commands.hpp"
#include "lib_desktop/json_usb.hpp"
#include "lib_desktop/usb_commands.hpp"

namespace cli {

void add_wait_boot(CLI::App& app, CliContext& ctx) {
  struct Opts {
    std::vector<std::string> known;
    std::uint64_t timeout_ms = app_lib::kBootWaitMs;
  };
  // Shared with the callback, which runs during parsing when this function's locals are gone;
  // CLI11 writes the parsed values into the same object.
  auto opts = std::make_shared<Opts>();
  auto* cmd = app.add_subcommand("wait-boot", "Wait for a bootloader (0000:2244) to appear");
  cmd->add_option("--known", opts->known, "Bootloader to pass over unless it is the only one, as BUS:ADDR");
  cmd->add_option("--timeout", opts->timeout_ms, "Give up after this many milliseconds")->capture_default_str();
  cmd->callback([&ctx, opts] {
    app_lib::Env* env = usb_env(ctx);
    if (!env) return;
    // The result has three outcomes: an error from the wait itself, success holding nothing when
    // the time ran out, and success holding a device. The first two are reported separately, so a
    // USB failure is not mistaken for a timeout.
    auto r = app_lib::wait_for_boot(*env, opts->known, opts->timeout_ms);
    if (!r) return fail(ctx, r.err());
    if (!*r)
      return fail(ctx, tv::err(tv::ErrorKind::Timeout, fmt::format("No bootloader within {} ms.", opts->timeout_ms)));
    // The first dereference opens the result and the second the optional inside it; both were
    // checked above.
    const usb::UsbDev& d = **r;
    if (ctx.json) {
      json doc = ok_doc();
      doc["device"] = app_lib::encode(d);
      print_doc(ctx, doc);
    } else {
      std::printf("%s\n",
                  fmt::format("Bootloader at {} ({:04x}:{:04x} {})", usb::device_key(d.bus, d.address), d.vendor_id,
                              d.product_id, d.product.empty() ? "(no name)" : tv::printable(d.product))
                      .c_str());
    }
  });
}

}  // namespace cli
