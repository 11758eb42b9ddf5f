// tonvale-cli wait --for controller|bootloader|unit [--serial S] [--timeout MS]:
// a production line plugs a unit in and waits for it. `unit` takes either mode
// (a unit left in its bootloader by an earlier failure is still a unit to
// flash) and answers which. Exit 5 when no controller or unit came, 7 when no
// bootloader came.
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/target.hpp"
#include "common/text.hpp"
#include "lib_desktop/json_usb.hpp"
#include "lib_desktop/unit.hpp"
#include "lib_desktop/usb_commands.hpp"

namespace cli {
namespace {

constexpr std::uint64_t kPollMs = 300;

}  // namespace

void add_wait(CLI::App& app, CliContext& ctx) {
  struct Opts {
    std::string what;
    std::string serial;
    std::uint64_t timeout_ms = 60000;
  };
  auto o = std::make_shared<Opts>();
  auto* cmd = app.add_subcommand("wait", "Wait until a controller or a bootloader is attached");
  cmd->add_option("--for", o->what, "controller, bootloader, or unit (either; the answer says which)")
      ->required()
      ->check(CLI::IsMember({"controller", "bootloader", "unit"}));
  cmd->add_option("--serial", o->serial, "Only the controller with this serial number");
  cmd->add_option("--timeout", o->timeout_ms, "Give up after this many milliseconds")->capture_default_str();
  cmd->callback([&ctx, o] {
    app_lib::Env* env = usb_env(ctx);
    if (!env) return;
    const bool boot = o->what == "bootloader";
    const bool any = o->what == "unit";
    const auto deadline = env->clock.now() + std::chrono::milliseconds(o->timeout_ms);
    for (;;) {
      auto list = app_lib::list_devices(*env);
      if (!list) return fail(ctx, list.err());
      for (const auto& d : *list) {
        if ((!any && usb::is_boot(d) != boot) || (!o->serial.empty() && d.serial != o->serial)) continue;
        const app_lib::UnitPlace place = app_lib::place_of(d);
        if (ctx.json) {
          json doc = ok_doc();
          doc["device"] = app_lib::encode(d);
          doc["mode"] = app_lib::mode_name(place.mode);
          doc["port"] = place.port;
          print_doc(ctx, doc);
        } else {
          std::printf("%s at bus %u address %u, port %s (%04x:%04x%s)\n", usb::is_boot(d) ? "Bootloader" : "Controller",
                      d.bus, d.address, tv::printable(place.port).c_str(), d.vendor_id, d.product_id,
                      d.serial.empty() ? "" : (", serial " + tv::printable(d.serial)).c_str());
        }
        return;
      }
      if (env->clock.now() >= deadline) break;
      env->clock.sleep_ms(static_cast<long long>(kPollMs));
    }
    const std::string text = fmt::format("no {}{} appeared within {} ms", o->what,
                                         o->serial.empty() ? "" : " with serial " + o->serial, o->timeout_ms);
    fail(ctx, tv::err(boot ? tv::ErrorKind::Timeout : tv::ErrorKind::NotFound, text));
  });
}

}  // namespace cli
