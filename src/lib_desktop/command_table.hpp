#pragma once
// The commands the page may call: each one's arguments, how it runs and its
// body. The dispatcher routes calls here; this knows nothing of queues or threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "lib_desktop/args.hpp"
#include "lib_desktop/command_args.hpp"
#include "lib_desktop/dispatcher.hpp"
#include "lib_desktop/download_slot.hpp"
#include "lib_desktop/flash_commands.hpp"
#include "lib_desktop/port_claims.hpp"
#include "lib_desktop/state.hpp"
#include "lib_desktop/station_commands.hpp"
#include "lib_desktop/temp_file.hpp"

namespace app_lib {

// What the command bodies share: the managed state and the options.
struct CommandContext {
  CommandContext(Env e, DispatcherOptions o)
      : env(e),
        options(std::move(o)),
        firmware(options.temp_dir),
        station(env, claims, options.open_log, options.adjust_record) {
    flash.claims = &claims;
  }
  Env env;
  DispatcherOptions options;
  UsbState usb;
  // Which units the flash job and the station hold.
  PortClaims claims;
  FlashState flash;
  DownloadSlot downloads;
  // Where downloaded and dropped firmware goes: this window's own folder.
  FirmwareFolder firmware;
  // Last: its units use the members above until it has shut down.
  WindowStation station;
};

// Inline: on the command thread in arrival order. Task: its body on the
// executor. AtOnce: only stores a flag, so it runs inside invoke. Download: its
// body on a thread of its own, never the pool, one at a time (DownloadSlot).
enum class Runs { Inline, Task, AtOnce, Download };

// The answer of a task body that threw, from the exception's text.
using PanicText = std::string (*)(std::string_view why);

struct Command {
  const char* name;
  Runs runs;
  std::vector<args::ArgDef> defs;
  // Takes the decoded values (in `defs` order) and runs the body.
  std::function<tv::Result<json>(CommandContext&, std::vector<args::Value>&)> body;
  // What a task body that throws answers; null: "{name} failed: {why}".
  PanicText panic_text = nullptr;
};

// A command whose arguments are the struct A, decoded in the order of `fields`.
template <class A>
Command command(const char* name, Runs runs, std::vector<ArgField<A>> fields,
                tv::Result<json> (*body)(CommandContext&, A&), PanicText panic_text = nullptr) {
  std::vector<args::ArgDef> defs;
  defs.reserve(fields.size());
  for (const auto& f : fields) defs.push_back({f.key, f.kind});
  auto run = [fields = std::move(fields), body](CommandContext& ctx, std::vector<args::Value>& values) {
    A a{};
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i].store(a, values[i]);
    return body(ctx, a);
  };
  return Command{name, runs, std::move(defs), std::move(run), panic_text};
}

// Exact, case-sensitive match; null when no command has the name.
const Command* find_command(std::string_view name);

// Decodes the call's arguments and runs the body on the calling thread. A body
// that throws is answered here.
Answer run_command(CommandContext& ctx, const Command& cmd, Call& call);

// find_command and run_command; an unknown name answers "Command {name} not found".
Answer run_named(CommandContext& ctx, Call& call);

}  // namespace app_lib
