// tonvale-cli download URL: fetch firmware into the temporary file, as the
// page's download command does, and print the file's path.
#include <cstdio>

#include "cli/commands.hpp"
#include "lib_desktop/download.hpp"

namespace cli {

void add_download(CLI::App& app, CliContext& ctx) {
  auto opt = std::make_shared<app_lib::DownloadOptions>();
  auto url = std::make_shared<std::string>();
  auto dir = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand("download", "Download firmware (http/https) into cloud_firmware.mva");
  cmd->add_option("url", *url, "Download URL")->required();
  cmd->add_option("--temp-dir", *dir, "Directory of cloud_firmware.mva (default: the system's)");
  cmd->add_option("--connect-timeout", opt->connect_timeout_ms, "Connect time-out in ms")->capture_default_str();
  cmd->add_option("--stall-timeout", opt->stall_timeout_ms, "Give up after this many ms without data")
      ->capture_default_str();
  cmd->callback([&ctx, opt, url, dir] {
    opt->temp_dir = *dir;
    auto r = app_lib::download_mva_url(*url, *opt);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      ctx.exit_code = 1;
      return;
    }
    std::printf("%s\n", r->c_str());
  });
}

}  // namespace cli
