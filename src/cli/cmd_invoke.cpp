// tonvale-cli invoke COMMAND [JSON]: any of the page's commands through the same
// dispatcher. The answer goes to stdout (with --json inside {"ok":true,"answer":...});
// an error to stderr with exit status 1; events (a flash's log, progress and
// flags) to stderr as JSON lines, and with --events to that file too.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "cli/commands.hpp"
#include "cli/events.hpp"
#include "cli/output.hpp"
#include "cli/output_files.hpp"
#include "common/input_file.hpp"
#include "lib_desktop/args.hpp"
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
// as a JSON array is far longer than a command line may be. The file is read as
// firmware is: a FIFO or a device is refused, not waited on or read forever, and
// nothing longer than the dispatcher would take is held.
tv::Status load_args(const std::string& source, std::string& out) {
  if (source == "-") {
    out.assign(std::istreambuf_iterator<char>(std::cin), {});
    return {};
  }
  if (!source.empty() && source[0] == '@') {
    const std::string path = source.substr(1);
    auto bytes = tv::read_regular(path, app_lib::args::kMaxJsonText);
    if (!bytes) return tv::err(tv::ErrorKind::Invalid, "cannot read " + path + ": " + bytes.error());
    out.assign(bytes->begin(), bytes->end());
    return {};
  }
  out = source;
  return {};
}

// The files the call reads: the arguments file, and the firmware file a command
// such as flash_mva or inspect_mva is given as "path".
std::vector<NamedFile> files_read(const std::string& source, const std::string& args_json) {
  std::vector<NamedFile> files;
  if (source.size() > 1 && source[0] == '@') files.push_back({"the arguments file", source.substr(1)});
  // A call that names a file is small; one carrying a firmware image as bytes
  // names none, and is not worth a second reading of megabytes.
  constexpr std::size_t kSmallArgs = std::size_t{64} * 1024;
  if (args_json.size() > kSmallArgs) return files;
  const json args = json::parse(args_json, nullptr, false);
  if (args.is_object() && args.contains("path") && args["path"].is_string())
    files.push_back({"the firmware file", args["path"].get<std::string>()});
  return files;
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
    app_lib::Call call;
    call.name = opt->command;
    if (auto st = load_args(opt->json, call.args_json); !st) return fail(ctx, st.err());
    if (auto clear = check_outputs(ctx, files_read(opt->json, call.args_json)); !clear) return fail(ctx, clear.err());
    app_lib::Env* base = usb_env(ctx);
    if (base == nullptr) return;
    StderrEmitter to_stderr;
    auto to_file = open_events_if_asked(ctx, base->clock);
    if (!to_file) return fail(ctx, to_file.err());
    TeeEmitter events({&to_stderr, to_file->get()});
    app_lib::DispatcherOptions options;
    options.temp_dir = opt->temp_dir;
    app_lib::Dispatcher dispatcher(app_lib::Env{base->usb, base->clock, &events}, options);
    app_lib::Answer a = dispatcher.invoke_sync(std::move(call));
    // The exit status follows the failure's kind, as for every other command.
    if (!a.ok) return fail(ctx, tv::err(a.kind, a.body));
    if (ctx.json) {
      json doc = ok_doc();
      doc["answer"] = json::parse(a.body, nullptr, false);
      print_doc(ctx, doc);
    } else {
      std::printf("%s\n", a.body.c_str());
    }
  });
}

}  // namespace cli
