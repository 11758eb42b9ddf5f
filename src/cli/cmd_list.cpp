// tonvale-cli list: the controllers and bootloaders on the bus.
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/target.hpp"
#include "common/text.hpp"
#include "lib_desktop/json_usb.hpp"
#include "lib_desktop/usb_commands.hpp"

namespace cli {
namespace {

// Builds the whole table as one string. The header and the rows carry the same column widths in
// two separate format strings, so they must be changed together.
std::string render(const std::vector<usb::UsbDev>& devices) {
  if (devices.empty()) return "No controller found (application 8888:*, bootloader 0000:2244).\n";
  std::string out = fmt::format("{:<4} {:<4} {:<9} {:<9} {:<11} {:<16} {:<24} {:<16} {}\n", "BUS", "ADDR", "PORT",
                                "VID:PID", "MODE", "MANUFACTURER", "PRODUCT", "SERIAL", "HID");
  for (const auto& d : devices) {
    // Reads "if 2", "if 2, control only" or, without a HID interface, "none".
    const std::string hid =
        d.hid_interface ? fmt::format("if {}{}", *d.hid_interface, d.hid_control_only ? ", control only" : "") : "none";
    // An empty string becomes "-", so each column stays filled and the row can be read by
    // position; other text passes through tv::printable before it reaches the terminal.
    auto or_dash = [](const std::string& s) { return s.empty() ? std::string("-") : tv::printable(s); };
    out += fmt::format("{:<4} {:<4} {:<9} {:04x}:{:04x} {:<11} {:<16} {:<24} {:<16} {}\n", d.bus, d.address,
                       usb::port_path(d), d.vendor_id, d.product_id, mode_name(d), or_dash(d.manufacturer),
                       or_dash(d.product), or_dash(d.serial), hid);
  }
  return out;
}

}  // namespace

void add_list(CLI::App& app, CliContext& ctx) {
  auto* cmd = app.add_subcommand("list", "List the attached controllers and bootloaders");
  cmd->callback([&ctx] {
    app_lib::Env* env = usb_env(ctx);
    if (!env) return;
    auto list = app_lib::list_devices(*env);
    if (!list) return fail(ctx, list.err());
    if (ctx.json) {
      json doc = ok_doc();
      // Set before the loop, so that with nothing attached the answer still holds "devices" as an
      // empty array and a script need not handle a missing key.
      doc["devices"] = json::array();
      // The page's record as it is, plus the port the CLI pairs units by.
      for (const auto& d : *list) {
        json dev = app_lib::encode(d);
        dev["port"] = usb::port_path(d);
        doc["devices"].push_back(std::move(dev));
      }
      print_doc(ctx, doc);
    } else {
      // An empty list is not a failure: render turns it into a sentence, and fail is not called.
      const std::string text = render(*list);
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
  });
}

}  // namespace cli
