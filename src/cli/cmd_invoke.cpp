// tonvale-cli invoke COMMAND [JSON]: any of the page's commands through the same
// dispatcher. The answer goes to stdout; an error to stderr with exit status 1;
// events (a flash's log, progress and flags) to stderr as JSON lines.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "cli/commands.hpp"
#include "lib_desktop/dispatcher.hpp"

namespace cli {
namespace {

class StderrEmitter final : public app_lib::Emitter {
 public:
  void emit(std::string_view event, const app_lib::json& payload) override {
    app_lib::json line;
    line["event"] = event;
    line["payload"] = payload;
    std::lock_guard<std::mutex> lk(mu_);
    std::fprintf(stderr, "%s\n", line.dump(-1, ' ', false, app_lib::json::error_handler_t::replace).c_str());
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;
};

// "-" reads the arguments from stdin and "@FILE" from a file: a firmware image
// as a JSON array is far longer than a command line may be.
bool load_args(const std::string& source, std::string& out) {
  if (source == "-") {
    out.assign(std::istreambuf_iterator<char>(std::cin), {});
    return true;
  }
  if (!source.empty() && source[0] == '@') {
    std::ifstream f(source.substr(1), std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "cannot read %s\n", source.c_str() + 1);
      return false;
    }
    out.assign(std::istreambuf_iterator<char>(f), {});
    return true;
  }
  out = source;
  return true;
}

struct InvokeOptions {
  std::string command;
  std::string json = "{}";
  std::string temp_dir;
};

}  // namespace

void add_invoke(CLI::App& app, CliContext& ctx) {
  auto opt = std::make_shared<InvokeOptions>();
  auto* cmd = app.add_subcommand("invoke", "Call one of the page's commands and print its JSON answer");
  cmd->add_option("command", opt->command, "Command name, e.g. list_devices")->required();
  cmd->add_option("json", opt->json, "Arguments as a JSON object (default {}); - reads stdin, @FILE reads a file");
  cmd->add_option("--temp-dir", opt->temp_dir, "Directory of cloud_firmware.mva (default: the system's)");
  cmd->callback([&ctx, opt] {
    app_lib::Env* base = usb_env(ctx);
    if (base == nullptr) return;
    app_lib::Call call;
    call.name = opt->command;
    if (!load_args(opt->json, call.args_json)) {
      ctx.exit_code = 1;
      return;
    }
    StderrEmitter events;
    app_lib::DispatcherOptions options;
    options.download.temp_dir = opt->temp_dir;
    app_lib::Dispatcher dispatcher(app_lib::Env{base->usb, base->clock, &events}, options);
    app_lib::Answer a = dispatcher.invoke_sync(std::move(call));
    if (a.ok) {
      std::printf("%s\n", a.body.c_str());
    } else {
      std::fprintf(stderr, "%s\n", a.body.c_str());
      usb_hint(a.body);
      ctx.exit_code = 1;
    }
  });
}

}  // namespace cli
