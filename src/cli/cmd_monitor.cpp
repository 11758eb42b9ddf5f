// tonvale-cli monitor [--serial S | --bus B --address A]: live meter bars until
// Ctrl-C, or with --json one JSON line per reading.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "cli/commands.hpp"
#include "cli/ctrl_c.hpp"
#include "cli/output.hpp"
#include "cli/target.hpp"
#include "lib_desktop/json_usb.hpp"
#include "lib_desktop/monitor.hpp"

namespace cli {
namespace {

// The scale covers 66 dB in 40 cells, so one cell stands for 1.65 dB.
constexpr float kFloorDb = -60.0f;
constexpr float kTopDb = 6.0f;
constexpr int kWidth = 40;

// Maps a level to filled cells: -27 dB is halfway up the scale and fills 20 of 40. The 0 dB mark
// falls on cell 36 (60/66 of 40, rounded), so +3 dB fills 38 cells, the first 36 as '#' and two as
// '!'.
std::string bar(float db) {
  // Clamped first, so a level below -60 gives an empty bar and one above +6 a full one, never a
  // count outside 0 to 40.
  const float f = (std::clamp(db, kFloorDb, kTopDb) - kFloorDb) / (kTopDb - kFloorDb);
  const int filled = static_cast<int>(std::lround(f * kWidth));
  // The 0 dB mark, so clipping is visible at a glance.
  const int zero = static_cast<int>(std::lround((0.0f - kFloorDb) / (kTopDb - kFloorDb) * kWidth));
  std::string s;
  for (int i = 0; i < kWidth; ++i) s += i < filled ? (i >= zero ? '!' : '#') : (i == zero ? '|' : '.');
  return s;
}

// Each frame has the same number of lines as long as gate_line holds no newline, which the caller
// sees to. The padded widths matter when redrawing in place: the spaces after "-" wipe out an
// earlier "PEAK".
std::string render(const app_lib::MonitorData& m, const std::string& gate_line) {
  const std::pair<const char*, float> rows[] = {{"in L", m.in_l},      {"in R", m.in_r},       {"out L", m.out_l},
                                                {"out R", m.out_r},    {"out Sub", m.out_sub}, {"out Cen", m.out_cen},
                                                {"out Mon", m.out_mon}};
  std::string out;
  for (const auto& [name, db] : rows) out += fmt::format("  {:<8} {:>7.1f} dB [{}]\n", name, db, bar(db));
  out += fmt::format("  {:<8} {:>7.1f} dB reduction\n", "comp", m.comp_reduction);
  out += fmt::format("  {:<8} {:<40}\n", "peak", m.peak ? "PEAK" : "-");
  out += fmt::format("  {:<60}\n", gate_line);
  return out;
}

}  // namespace

void add_monitor(CLI::App& app, CliContext& ctx) {
  struct Opts {
    TargetOptions target;
    unsigned interval_ms = 250;
    unsigned count = 0;
  };
  auto o = std::make_shared<Opts>();
  auto* cmd = app.add_subcommand("monitor", "Show the controller's live level meters until Ctrl-C");
  add_target_options(cmd, o->target);
  cmd->add_option("--interval", o->interval_ms, "Milliseconds between readings")->capture_default_str();
  cmd->add_option("--count", o->count, "Stop after this many readings (0: until Ctrl-C)")->capture_default_str();
  cmd->footer(
      "With --json: one JSON line per reading ({\"ok\":true,\"time_ms\":...,\"in_l\":...}); a failure ends "
      "the stream with one {\"ok\":false,...} line.");
  cmd->callback([&ctx, o] {
    app_lib::Env* env = usb_env(ctx);
    if (!env) return;
    auto target = resolve_target(*env, o->target);
    if (!target) return fail(ctx, target.err());
    std::atomic<bool> stop{false};
    // Declared after stop, so it is destroyed first and its callback cannot outlive the flag it
    // sets.
    CtrlC ctrl_c([&stop] { stop = true; }, "Stopping…");
    const bool tty = !ctx.json && isatty(STDOUT_FILENO) != 0;
    const auto start = env->clock.now();
    int drawn_lines = 0;
    std::string gate_line;
    // With a count of 0 only Ctrl-C or a failed reading ends the loop, and n is then not compared
    // with anything.
    for (unsigned n = 0; !stop && (o->count == 0 || n < o->count); ++n) {
      std::ostringstream diag;
      auto m = app_lib::get_monitor_data(*env, target->bus, target->address, &diag);
      if (!m) {
        fail(ctx, m.err());
        break;
      }
      if (ctx.json) {
        json doc = ok_doc();
        // Measured from just before the loop on the environment's clock, and taken after the
        // reading has come back.
        doc["time_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(env->clock.now() - start).count();
        const json reading = app_lib::encode(*m);
        for (const auto& [k, v] : reading.items()) doc[k] = v;
        print_doc(doc);
      } else {
        // The diagnostic line would scroll the bars away; it is shown in place instead.
        if (!diag.str().empty()) gate_line = diag.str().substr(0, diag.str().find('\n'));
        const std::string frame = render(*m, gate_line);
        // Moves the cursor up by the height of the last frame, so the new one is drawn over it.
        // The first frame has nothing above it to overwrite; output that is not a terminal gets a
        // blank line between frames instead.
        if (tty && drawn_lines > 0) std::printf("\x1b[%dA", drawn_lines);
        std::fputs(frame.c_str(), stdout);
        if (!tty) std::fputs("\n", stdout);
        std::fflush(stdout);
        drawn_lines = static_cast<int>(std::count(frame.begin(), frame.end(), '\n'));
      }
      // No wait after the last reading: --count 3 sleeps twice. The interval is added to the time
      // a reading takes, so readings come somewhat further apart than the interval.
      if (o->count == 0 || n + 1 < o->count) env->clock.sleep_ms(o->interval_ms);
    }
  });
}

}  // namespace cli
