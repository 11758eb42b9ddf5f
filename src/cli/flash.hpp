#pragma once
// tonvale-cli flash: one unit (flash_unit.cpp) or several at once
// (flash_fleet.cpp, fleet_view.cpp). What both share is declared here: the
// options, the firmware file judged before any USB traffic, and the
// pieces of output they print alike.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.hpp"
#include "cli/ctrl_c.hpp"
#include "cli/target.hpp"
#include "common/output_file.hpp"
#include "lib_desktop/env.hpp"
#include "lib_desktop/mva_info.hpp"
#include "lib_desktop/unit_record.hpp"
#include "proto/events.hpp"
#include "proto/flash.hpp"
#include "sim/boot_chip.hpp"

namespace cli {

struct FlashArgs {
  TargetOptions target;
  // Several units at once: every one (--all), or by port path and serial.
  bool all = false;
  std::vector<std::string> ports;
  std::vector<std::string> serials;
  std::string record;
  std::string file;
  bool dry_run = false;
  bool allow_flashboot = false;
  bool ignore_flags = false;
  std::string expect_size;
  std::string expect_crc;
  std::string expect_chip;
  std::string expect_sha256;
  // A headless station: every unit attached now and each one plugged in later,
  // until `count` units have ended (0: until Ctrl-C).
  bool watch = false;
  std::size_t count = 0;
};

void run_flash(CliContext& ctx, const FlashArgs& args);
void run_fleet(CliContext& ctx, const FlashArgs& args);
void run_watch(CliContext& ctx, const FlashArgs& args);

// What a failed flash's text starts with.
inline constexpr const char* kFlashFailed = "flash failed: ";

proto::FlashOptions flash_options(const FlashArgs& args);

struct JudgedFile {
  std::vector<std::uint8_t> bytes;
  app_lib::MvaInfo info;
};

// The firmware file, read and judged before any USB traffic: --expect-* read,
// the file parses, it is the expected one and its CRC matches, so a refused
// file never restarts a unit. `extra` gains the file's description once the
// file has been read. On a refusal the command has ended (reported, exit code
// set) and the result is empty.
std::optional<JudgedFile> judge_file_or_fail(CliContext& ctx, const FlashArgs& args, app_lib::json& extra);

// The --record file when one was asked for (appended to), else none.
tv::Result<std::shared_ptr<tv::OutputFile>> open_record_if_asked(CliContext& ctx, const FlashArgs& args);

// What every --record line of this run shares: the file, the options, this
// station and tool, and the CLI's plain-words hint for an error.
app_lib::RecordContext record_context_of(const FlashArgs& args, std::span<const std::uint8_t> bytes,
                                         const app_lib::MvaInfo& info);

// While alive, scripted simulated chips cancel their own unit of `run` (a
// FleetFlash or a Station), or the unit the script names at its cancel check.
template <class Run>
class SimCancels {
 public:
  SimCancels(CliContext& ctx, Run& run) : ctx_(ctx) {
    for (const auto& [port, chips] : ctx.sim_fleet_chips)
      chips->set_cancel_hook([&run, port = port] { run.cancel(port); });
    if (!ctx.sim_cancel_at_check) return;
    auto counts = std::make_shared<std::map<std::string, std::uint64_t>>();
    auto mu = std::make_shared<std::mutex>();
    run.on_cancel_check = [&run, &ctx, counts, mu, at = *ctx.sim_cancel_at_check](const app_lib::UnitKey& k) {
      if (!ctx.sim_script_port.empty() && ctx.sim_script_port != k.port) return;
      std::lock_guard lock(*mu);
      if (++(*counts)[k.port] == at) run.cancel(k.port);
    };
  }
  ~SimCancels() {
    for (const auto& [port, chips] : ctx_.sim_fleet_chips) chips->set_cancel_hook({});
  }
  SimCancels(const SimCancels&) = delete;
  SimCancels& operator=(const SimCancels&) = delete;

 private:
  CliContext& ctx_;
};

const char* yes_no(bool b);
// "Code=yes Const=yes Config=no FlashBoot=no (raw 0x00555500)"
std::string flags_text(const proto::Flags& f);

std::string join(const std::vector<std::string>& parts, const char* sep);
// "FlashBoot", "Code", "Const", "Config": those the job wrote, in job order.
std::vector<std::string> regions_written(const proto::FlashReport& r);
using app_lib::skipped_text;
// "written" (on a dry run "would_write"): {"flashboot", "code", "const", "config"}.
void put_regions(app_lib::json& doc, const proto::FlashReport& r, bool dry_run);

}  // namespace cli
