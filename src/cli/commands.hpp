#pragma once
// Each subcommand lives in its own cmd_*.cpp and registers itself here; main
// calls every add_* once.
#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "lib_desktop/env.hpp"

namespace tv {
class OutputFile;
}  // namespace tv

namespace sim {
class BootChipFactory;
struct BootScript;
}  // namespace sim

namespace cli {

struct UsbRuntime;

// Global options shared by subcommands, and the exit code a subcommand sets.
struct CliContext {
  int exit_code = 0;
  // --json: exactly one JSON document on stdout, whatever the outcome.
  bool json = false;
  // -q: progress and the result only; -v: the protocol lines as well.
  bool quiet = false;
  bool verbose = false;
  // --events FILE: every event of a job as one JSON line.
  std::string events;
  // --simulate: a simulated bus holding one controller instead of real USB.
  bool simulate = false;
  // --virtual-time: with --simulate, every wait passes at once.
  bool virtual_time = false;
  // --usb-trace FILE: every control transfer and pause as one JSON line.
  std::string usb_trace;
  // --sim-script FILE: the simulated bootloader chip's script (docs/sim-script.md).
  std::string sim_script;
  // --sim-controllers N: with --simulate, N controllers on root ports 1..N.
  int sim_controllers = 1;
  std::shared_ptr<UsbRuntime> usb;
  // With --sim-controllers: each unit's chips, by port path; and the port a script targets (empty: every unit).
  std::vector<std::pair<std::string, std::shared_ptr<sim::BootChipFactory>>> sim_fleet_chips;
  std::string sim_script_port;
  // With --simulate: the bootloader chips the simulated controller resets into.
  std::shared_ptr<sim::BootChipFactory> sim_chips;
  // With --sim-script: the job's cancel check at which to cancel.
  std::optional<std::uint64_t> sim_cancel_at_check;
  // The output files opened so far (output_files.hpp), closed and judged when the command ends.
  std::vector<std::shared_ptr<tv::OutputFile>> outputs;
};

// Registers the global options (--json, -q, -v, --events, --simulate, ...) on the top-level app.
void add_global_options(CLI::App& app, CliContext& ctx);
// The USB stack for this run, built on first use from the options; null (with
// the reason reported and exit_code set) when it cannot be built.
app_lib::Env* usb_env(CliContext& ctx);

void add_list(CLI::App& app, CliContext& ctx);
void add_monitor(CLI::App& app, CliContext& ctx);
void add_wait_boot(CLI::App& app, CliContext& ctx);
void add_wait(CLI::App& app, CliContext& ctx);
void add_report(CLI::App& app, CliContext& ctx);

void add_inspect(CLI::App& app, CliContext& ctx);
void add_invoke(CLI::App& app, CliContext& ctx);
void add_download(CLI::App& app, CliContext& ctx);
void add_flash(CLI::App& app, CliContext& ctx);
void add_reset(CLI::App& app, CliContext& ctx);
void add_doctor(CLI::App& app, CliContext& ctx);

// After a USB error this user can do something about ("Access denied",
// "Resource busy"): one line on stderr saying what, or nothing.
void usb_hint(const tv::Error& error);

}  // namespace cli
