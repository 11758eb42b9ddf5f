// tonvale-cli doctor: why this user cannot reach a controller, and what to do.
// Also the hint the other subcommands print after a USB error that doctor
// explains.
#include <cstdio>

#include "cli/commands.hpp"
#include "usb/doctor.hpp"
#include "usb/libusb_backend.hpp"
#include "usb/platform.hpp"

namespace cli {

void usb_hint(const tv::Error& error) {
  if (error.code == LIBUSB_ERROR_ACCESS) {
    std::fputs(usb::platform::uses_udev()
                   ? "hint: this user may not open the device: install the udev rule (README, \"Install on "
                     "Linux\") or run tonvale-cli doctor\n"
                   : "hint: this user may not open the device; run tonvale-cli doctor\n",
               stderr);
  } else if (error.code == LIBUSB_ERROR_BUSY) {
    std::fputs("hint: another program or a kernel driver holds the device; run tonvale-cli doctor\n", stderr);
  }
}

void add_doctor(CLI::App& app, CliContext& ctx) {
  auto* cmd = app.add_subcommand(
      "doctor", "Check that this user can reach the controllers: libusb, udev rule, device nodes, kernel drivers");
  auto root = std::make_shared<std::string>("/");
  cmd->add_option("--root", *root, "Look for the udev rule and sysfs under DIR instead of /")->capture_default_str();
  cmd->callback([&ctx, root] {
    app_lib::Env* env = usb_env(ctx);
    if (!env) return;
    const usb::DoctorReport report =
        usb::doctor(env->usb, {ctx.simulate ? "simulated bus" : usb::libusb_version(), *root});
    std::fputs(usb::render(report).c_str(), stdout);
    if (!report.problems.empty()) ctx.exit_code = 1;
  });
}

}  // namespace cli
