// tonvale-cli flash --bus B --address A FILE: writes an MVA file into a
// controller, drawing one progress bar per region. Ctrl-C cancels the job at
// its next check (a second Ctrl-C quits at once).
//
// Exit status: 0 the flash ran to its end (including "nothing to upgrade"),
// 1 it failed (the reason is the last line on stderr), 3 it was cancelled.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <thread>

#include "cli/commands.hpp"
#include "lib_desktop/flash_commands.hpp"
#include "lib_desktop/json_flash.hpp"
#include "sim/boot_chip.hpp"

namespace cli {
namespace {

constexpr int kExitFailed = 1;
constexpr int kExitCancelled = 3;

struct FlashArgs {
  int bus = -1;
  int address = -1;
  std::string file;
  bool dry_run = false;
  bool allow_flashboot = false;
  bool ignore_flags = false;
  bool json = false;
};

std::string human_bytes(double b) {
  if (b >= 1024.0 * 1024.0) return fmt::format("{:.1f} MiB", b / (1024.0 * 1024.0));
  if (b >= 1024.0) return fmt::format("{:.1f} KiB", b / 1024.0);
  return fmt::format("{:.0f} B", b);
}

// Draws the job's events on the terminal: log lines, the upload flags, and a
// bar per region that is redrawn in place on a terminal.
class TerminalEmitter final : public app_lib::Emitter {
 public:
  TerminalEmitter() : tty_(isatty(STDERR_FILENO) != 0) {}

  void emit(std::string_view event, const app_lib::json& p) override {
    const auto now = std::chrono::steady_clock::now();
    if (event == app_lib::kEventFlashLog) {
      clear_bar();
      std::fprintf(stderr, "[%s] %s\n", p["level"].get<std::string>().c_str(), p["msg"].get<std::string>().c_str());
      last_line_ = now;
    } else if (event == app_lib::kEventUploadFlags) {
      clear_bar();
      auto yn = [&](const char* k) { return p[k].get<bool>() ? "yes" : "no"; };
      std::fprintf(stderr, "upload flags: Code=%s Const=%s Config=%s FlashBoot=%s (raw 0x%08X)\n", yn("code"),
                   yn("konst"), yn("config"), yn("flashboot"), p["raw"].get<unsigned>());
    } else if (event == app_lib::kEventFlashProgress) {
      progress(p, now);
    }
    std::fflush(stderr);
  }

 private:
  void clear_bar() {
    if (bar_shown_ && tty_) std::fprintf(stderr, "\r\033[K");
    bar_shown_ = false;
  }

  void progress(const app_lib::json& p, std::chrono::steady_clock::time_point now) {
    const std::string label = p["label"].get<std::string>();
    if (label != label_) {
      label_ = label;
      start_ = last_line_;  // the region's announcement line
      chunks_ = 0;
    }
    ++chunks_;
    const auto total_chunks = p["total_chunks"].get<std::uint64_t>();
    const double done = p["bytes_done"].get<double>();
    const double total = p["bytes_total"].get<double>();
    const double secs = std::chrono::duration<double>(now - start_).count();
    const double rate = secs > 0 ? done / secs : 0.0;
    const double left = rate > 0 ? (total - done) / rate : 0.0;
    constexpr int kWidth = 24;
    const int filled = total > 0 ? static_cast<int>(kWidth * done / total) : kWidth;
    const std::string bar = fmt::format("{:<9} [{}{}] {}/{} B  {}/{} chunks  {}/s  {:.1f} s left", label,
                                        std::string(static_cast<std::size_t>(filled), '#'),
                                        std::string(static_cast<std::size_t>(kWidth - filled), '-'), done, total,
                                        chunks_, total_chunks, human_bytes(rate), left);
    const bool last = chunks_ >= total_chunks;
    if (tty_) {
      std::fprintf(stderr, "\r\033[K%s", bar.c_str());
      bar_shown_ = !last;
      if (last) std::fprintf(stderr, "\n");
    } else if (last) {
      std::fprintf(stderr, "%s\n", bar.c_str());
    }
  }

  bool tty_;
  bool bar_shown_ = false;
  std::string label_;
  std::uint64_t chunks_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_line_ = start_;
};

// SIGINT is taken by a thread of its own (sigwait) rather than a handler, so
// the cancel flag needs no global. SIGUSR1 ends that thread.
class CtrlC {
 public:
  explicit CtrlC(app_lib::FlashState& state) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    thread_ = std::thread([set, &state] {
      int presses = 0;
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0 || sig == SIGUSR1) return;
        if (++presses > 1) std::_Exit(130);
        std::fprintf(stderr, "\nCancelling… (Ctrl-C again to quit at once)\n");
        app_lib::cancel_flash(state);
      }
    });
  }
  ~CtrlC() {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  CtrlC(const CtrlC&) = delete;
  CtrlC& operator=(const CtrlC&) = delete;

 private:
  sigset_t old_{};
  std::thread thread_;
};

void print_report(const proto::FlashReport& r) {
  auto yn = [](bool b) { return b ? "yes" : "no"; };
  std::printf("flags:   Code=%s Const=%s Config=%s FlashBoot=%s (raw 0x%08X)\n", yn(r.flags.code), yn(r.flags.konst),
              yn(r.flags.config), yn(r.flags.flashboot), r.flags.raw);
  std::printf("written: FlashBoot=%s Code=%s Const=%s Config=%s\n", yn(r.wrote_flashboot), yn(r.wrote_code),
              yn(r.wrote_const), yn(r.wrote_config));
  for (const auto& s : r.skipped) std::printf("skipped: %s\n", s.c_str());
  for (const auto& w : r.basic.warnings) std::printf("warning: %s\n", w.c_str());
}

}  // namespace

void add_flash(CLI::App& app, CliContext& ctx) {
  auto args = std::make_shared<FlashArgs>();
  auto* cmd = app.add_subcommand("flash", "Write an MVA file into a controller through its bootloader");
  cmd->footer(
      "Exit status: 0 the flash ran to its end (also when the chip wanted nothing), 1 it failed, 3 it was "
      "cancelled (Ctrl-C).");
  cmd->add_option("--bus", args->bus, "USB bus number")->required()->check(CLI::Range(0, 255));
  cmd->add_option("--address", args->address, "USB device address")->required()->check(CLI::Range(0, 255));
  cmd->add_option("file", args->file, "MVA firmware file")->required();
  cmd->add_flag("--dry-run", args->dry_run, "Walk the whole job without sending anything to the bootloader");
  cmd->add_flag("--allow-flashboot", args->allow_flashboot, "Write the FlashBoot region when the chip asks for it");
  cmd->add_flag("--ignore-flags", args->ignore_flags, "Write every region whatever the chip's flags say");
  cmd->add_flag("--json", args->json, "Print the report as JSON on stdout");
  cmd->callback([args, &ctx] {
    app_lib::Env* env = usb_env(ctx);
    if (!env) return;
    TerminalEmitter emitter;
    env->emitter = &emitter;
    app_lib::FlashState state;
    if (ctx.sim_chips) ctx.sim_chips->set_cancel_hook([&state] { app_lib::cancel_flash(state); });

    const proto::FlashOptions opt{args->dry_run, args->allow_flashboot, args->ignore_flags};
    std::ostream quiet(nullptr);  // the job's lines arrive as events, drawn above
    tv::Result<proto::FlashReport> r = tv::err("");
    {
      CtrlC ctrl_c(state);
      r = app_lib::flash_mva(*env, state, static_cast<std::uint8_t>(args->bus),
                             static_cast<std::uint8_t>(args->address), args->file, opt, &quiet);
    }
    env->emitter = nullptr;
    if (ctx.sim_chips) ctx.sim_chips->set_cancel_hook({});
    if (!r) {
      std::fprintf(stderr, "flash failed: %s\n", r.error().c_str());
      usb_hint(r.error());
      ctx.exit_code = r.error() == "Upload cancelled" ? kExitCancelled : kExitFailed;
      return;
    }
    if (args->json) {
      std::printf("%s\n", app_lib::encode(*r).dump().c_str());
    } else {
      print_report(*r);
    }
  });
}

}  // namespace cli
