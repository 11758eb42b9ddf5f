// tonvale-cli list [--json]: the controllers on the bus.
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands.hpp"
#include "lib_desktop/json_usb.hpp"
#include "lib_desktop/usb_commands.hpp"

namespace cli {
namespace {

std::string render(const std::vector<usb::UsbDev>& devices) {
  if (devices.empty()) return "No controller found (SDK 8888:*, bootloader 0000:2244).\n";
  std::string out = fmt::format("{:<4} {:<4} {:<9} {:<5} {:<16} {:<24} {:<16} {}\n", "BUS", "ADDR", "VID:PID", "MODE",
                                "MANUFACTURER", "PRODUCT", "SERIAL", "HID");
  for (const auto& d : devices) {
    const std::string hid =
        d.hid_interface ? fmt::format("if {}{}", *d.hid_interface, d.hid_control_only ? ", control only" : "") : "none";
    auto or_dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    out += fmt::format("{:<4} {:<4} {:04x}:{:04x} {:<5} {:<16} {:<24} {:<16} {}\n", d.bus, d.address, d.vendor_id,
                       d.product_id, usb::is_boot(d) ? "boot" : "sdk", or_dash(d.manufacturer), or_dash(d.product),
                       or_dash(d.serial), hid);
  }
  return out;
}

}  // namespace

void add_list(CLI::App& app, CliContext& ctx) {
  auto* cmd = app.add_subcommand("list", "List the attached controllers and bootloaders");
  auto json = std::make_shared<bool>(false);
  cmd->add_flag("--json", *json, "Print the device list as JSON");
  cmd->callback([&ctx, json] {
    app_lib::Env* env = usb_env(ctx);
    if (!env) return;
    auto list = app_lib::list_devices(*env);
    if (!list) {
      std::fprintf(stderr, "%s\n", list.error().c_str());
      usb_hint(list.error());
      ctx.exit_code = 1;
      return;
    }
    if (*json) {
      app_lib::json arr = app_lib::json::array();
      for (const auto& d : *list) arr.push_back(app_lib::encode(d));
      std::printf("%s\n", arr.dump(2).c_str());
    } else {
      std::fputs(render(*list).c_str(), stdout);
    }
  });
}

}  // namespace cli
