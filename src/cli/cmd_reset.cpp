// tonvale-cli reset --bus B --address A [--len N]: asks a controller in
// application mode to restart into its bootloader.
//
// Exit status: 0 the controller acknowledged, 1 the device could not be
// opened, 2 the request went out but no acknowledgement came back.
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands.hpp"
#include "lib_desktop/flash_commands.hpp"
#include "lib_desktop/json_flash.hpp"
#include "proto/hex.hpp"

namespace cli {
namespace {

struct ResetArgs {
  int bus = -1;
  int address = -1;
  std::uint64_t len = 0;
  bool json = false;
};

}  // namespace

void add_reset(CLI::App& app, CliContext& ctx) {
  auto args = std::make_shared<ResetArgs>();
  auto* cmd = app.add_subcommand("reset", "Restart a controller into its bootloader");
  cmd->footer("Exit status: 0 acknowledged, 1 the device could not be opened, 2 no acknowledgement.");
  cmd->add_option("--bus", args->bus, "USB bus number")->required()->check(CLI::Range(0, 255));
  cmd->add_option("--address", args->address, "USB device address")->required()->check(CLI::Range(0, 255));
  cmd->add_option("--len", args->len, "Request length in bytes (0: 256, at most 4096)");
  cmd->add_flag("--json", args->json, "Print the result as JSON on stdout");
  cmd->callback([args, &ctx] {
    app_lib::Env* env = usb_env(ctx);
    if (!env) return;
    auto r = app_lib::reset_to_boot(*env, static_cast<std::uint8_t>(args->bus),
                                    static_cast<std::uint8_t>(args->address), args->len);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      usb_hint(r.error());
      ctx.exit_code = 1;
      return;
    }
    if (args->json) {
      std::printf("%s\n", app_lib::encode(*r).dump().c_str());
    } else {
      std::printf("sent %llu bytes: %s\n", static_cast<unsigned long long>(r->sent_len),
                  r->set_ok ? "ok" : r->set_err->c_str());
      std::printf("answer: %s\n", r->get_ok ? "ok" : r->get_err->c_str());
      std::printf("head:   %s\n", proto::hex(r->resp_head).c_str());
      std::printf("%s\n", r->ack ? "ACK 0x55: the controller restarts into its bootloader"
                                 : "no acknowledgement (first byte is not 0x55)");
    }
    if (!r->ack) ctx.exit_code = 2;
  });
}

}  // namespace cli
