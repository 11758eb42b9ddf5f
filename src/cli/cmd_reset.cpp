// tonvale-cli reset [--serial S | --bus B --address A] [--len N]: asks a
// controller in application mode to restart into its bootloader. Exit 6 when
// the request went out but no acknowledgement came back.
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/target.hpp"
#include "lib_desktop/flash_commands.hpp"
#include "lib_desktop/json_flash.hpp"
#include "proto/hex.hpp"

namespace cli {

// The callback runs only once the command line is parsed, after this function has returned. It
// therefore holds the options through a shared_ptr, while ctx is held by reference and must
// outlive the app.
void add_reset(CLI::App& app, CliContext& ctx) {
  struct ResetArgs {
    TargetOptions target;
    std::uint64_t len = 0;
  };
  auto args = std::make_shared<ResetArgs>();
  auto* cmd = app.add_subcommand("reset", "Restart a controller into its bootloader");
  add_target_options(cmd, args->target);
  cmd->add_option("--len", args->len, "Request length in bytes (0: 256, at most 4096)");
  cmd->callback([args, &ctx] {
    app_lib::Env* env = usb_env(ctx);
    if (!env) return;
    auto target = resolve_target(*env, args->target);
    if (!target) return fail(ctx, target.err());
    auto r = app_lib::reset_to_boot(*env, target->bus, target->address, args->len);
    if (!r) return fail(ctx, r.err());
    if (!ctx.json) {
      // set_err and get_err are read only when their flag is false, so reset_to_boot has to fill
      // them in that case.
      std::printf("sent %llu bytes: %s\n", static_cast<unsigned long long>(r->sent_len),
                  r->set_ok ? "ok" : r->set_err->c_str());
      std::printf("answer: %s\n", r->get_ok ? "ok" : r->get_err->c_str());
      std::printf("head:   %s\n", proto::hex(r->resp_head).c_str());
      if (r->ack) std::printf("ACK 0x55: the controller restarts into its bootloader\n");
      std::fflush(stdout);
    }
    // Encoded before the acknowledgement is judged, because both outcomes carry these fields. A
    // false set_ok or get_ok does not end the command by itself: only ack decides between success
    // and failure.
    const json body = app_lib::encode(*r);
    if (!r->ack) {
      fail(ctx, tv::err(tv::ErrorKind::Protocol, "no acknowledgement (first byte is not 0x55)"), body);
      return;
    }
    if (ctx.json) {
      json doc = ok_doc();
      // Copied over ok_doc, so a key present in both takes the value from body.
      for (const auto& [k, v] : body.items()) doc[k] = v;
      print_doc(ctx, doc);
    }
  });
}

}  // namespace cli
