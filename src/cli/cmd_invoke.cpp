// tonvale-cli invoke COMMAND [JSON]: any of the page's commands through the same
// dispatcher. The answer goes to stdout (with --json inside {"ok":true,"answer":...});
// an error to stderr with exit status 1; events (a flash's log, progress and
// flags) to stderr as JSON lines, and with --events to that file too.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "cli/commands.hpp"
#include "cli/events.hpp"
#include "cli/output.hpp"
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
tv::Status load_args(const std::string& source, std::string& out) {
  if (source == "-") {
    out.assign(std::istreambuf_iterator<char>(std::cin), {});
    return {};
  }
  if (!source.empty() && source[0] == '@') {
    std::ifstream f(source.substr(1), std::ios::binary);
    if (!f) return tv::err(tv::ErrorKind::Invalid, "cannot read " + source.substr(1));
    out.assign(std::istreambuf_iterator<char>(f), {});
    return {};
  }
  out = source;
  return {};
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
  cmd->add_option("--temp-dir", opt->temp_dir,
                  "Directory under which a private folder holds cloud_firmware.mva until the command ends "
                  "(default: the system's)");
  cmd->callback([&ctx, opt] {
    app_lib::Env* base = usb_env(ctx);
    if (base == nullptr) return;
    app_lib::Call call;
    call.name = opt->command;
    if (auto st = load_args(opt->json, call.args_json); !st) return fail(ctx, st.err());
    StderrEmitter to_stderr;
    auto to_file = open_events_if_asked(ctx.events, base->clock);
    if (!to_file) return fail(ctx, to_file.err());
    TeeEmitter events({&to_stderr, to_file->get()});
    app_lib::DispatcherOptions options;
    options.temp_dir = opt->temp_dir;
    app_lib::Dispatcher dispatcher(app_lib::Env{base->usb, base->clock, &events}, options);
    app_lib::Answer a = dispatcher.invoke_sync(std::move(call));
    // The page's answers carry no kind: every failure is exit status 1.
    if (!a.ok) return fail(ctx, tv::err(a.body));
    if (ctx.json) {
      json doc = ok_doc();
      doc["answer"] = json::parse(a.body, nullptr, false);
      print_doc(doc);
    } else {
      std::printf("%s\n", a.body.c_str());
    }
  });
}

}  // namespace cli
