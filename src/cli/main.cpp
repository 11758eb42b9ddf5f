#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <exception>

#include "cli/commands.hpp"
#include "cli/output.hpp"

namespace {

// Whether --json was asked for, even when the command line does not parse.
bool wants_json(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--json") == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Tonvale Suite service tool", "tonvale-cli"};
  app.require_subcommand(1);
  // Global options may also follow the subcommand: `tonvale-cli list --json`.
  app.fallthrough();
  app.footer(cli::exit_code_help());
  bool version = false;
  app.add_flag("--version", version, "Print the version and exit");
  cli::CliContext ctx;
  cli::add_global_options(app, ctx);

  // In the order --help lists them.
  for (auto add :
       {cli::add_inspect, cli::add_list, cli::add_monitor, cli::add_wait, cli::add_wait_boot, cli::add_report,
        cli::add_invoke, cli::add_download, cli::add_flash, cli::add_reset, cli::add_doctor})
    add(app, ctx);

  // --version stands alone: no subcommand is needed with it.
  app.preparse_callback([&](std::size_t) {
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], "--version") == 0) app.require_subcommand(0);
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    ctx.json = wants_json(argc, argv);
    cli::fail_usage(ctx, e.what());
    return cli::kExitUsage;
  } catch (const std::exception& e) {
    // Nothing below throws on purpose; this keeps the one-document promise if something does.
    ctx.json = ctx.json || wants_json(argc, argv);
    cli::fail(ctx, tv::err(e.what()));
    return ctx.exit_code;
  }
  if (version) {
    if (ctx.json) {
      auto doc = cli::ok_doc();
      doc["version"] = TONVALE_VERSION;
      cli::print_doc(doc);
    } else {
      std::printf("tonvale-cli %s\n", TONVALE_VERSION);
    }
    return cli::kExitOk;
  }
  // A command that printed no document of its own (the terminal's output) still
  // reports an output file it could not write.
  cli::finish_outputs(ctx);
  return ctx.exit_code;
}
