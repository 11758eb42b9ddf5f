#include <CLI/CLI.hpp>

#include "cli/commands.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Tonvale Suite service tool", "tonvale-cli"};
  app.require_subcommand(1);
  cli::CliContext ctx;

  cli::add_inspect(app, ctx);
  cli::add_usb_options(app, ctx);
  cli::add_list(app, ctx);
  cli::add_monitor(app, ctx);
  cli::add_wait_boot(app, ctx);
  cli::add_report(app, ctx);
  cli::add_invoke(app, ctx);
  cli::add_download(app, ctx);
  cli::add_flash(app, ctx);
  cli::add_reset(app, ctx);
  cli::add_doctor(app, ctx);

  CLI11_PARSE(app, argc, argv);
  return ctx.exit_code;
}
