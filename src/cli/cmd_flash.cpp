// tonvale-cli flash [--serial S | --bus B --address A] FILE: writes an MVA file
// into a controller with one overall progress line. Ctrl-C cancels the job at
// its next check (a second Ctrl-C quits at once). Afterwards it says where the
// unit is, whatever the outcome.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <thread>

#include "cli/commands.hpp"
#include "cli/events.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "cli/target.hpp"
#include "lib_desktop/files.hpp"
#include "lib_desktop/flash_commands.hpp"
#include "lib_desktop/json_flash.hpp"
#include "lib_desktop/mva_info.hpp"
#include "proto/expect.hpp"
#include "proto/hex.hpp"
#include "sim/boot_chip.hpp"
#include "usb/usb.hpp"

namespace cli {
namespace {

// How long a flashed unit may take to come back as its application.
constexpr std::uint64_t kReturnWaitMs = 10000;
constexpr std::uint64_t kReturnPollMs = 300;

struct FlashArgs {
  TargetOptions target;
  std::string file;
  bool dry_run = false;
  bool allow_flashboot = false;
  bool ignore_flags = false;
  std::string expect_size;
  std::string expect_crc;
};

// A decimal, or hexadecimal after 0x; nothing else.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Frames and hex dumps: shown with -v only.
bool is_protocol_line(const std::string& msg) {
  return msg.rfind("-> ", 0) == 0 || msg.rfind("thân BASIC", 0) == 0;
}

// Draws the job's events on stderr: log lines (as -q/-v allow), the upload
// flags and one overall progress line, redrawn in place on a terminal and
// printed at each region's end otherwise.
class TerminalEmitter final : public app_lib::Emitter {
 public:
  TerminalEmitter(const CliContext& ctx, tv::Clock& clock, FlashProgress& progress)
      : ctx_(ctx), clock_(clock), progress_(progress), tty_(isatty(STDERR_FILENO) != 0) {}

  void emit(std::string_view event, const app_lib::json& p) override {
    const auto now = clock_.now();
    if (event == app_lib::kEventFlashLog) {
      progress_.on_log(now);
      const std::string msg = p.value("msg", "");
      if (ctx_.quiet || (!ctx_.verbose && is_protocol_line(msg))) return;
      clear();
      std::fprintf(stderr, "[%s] %s\n", p.value("level", "").c_str(), msg.c_str());
    } else if (event == app_lib::kEventUploadFlags) {
      proto::Flags f;
      f.code = p.value("code", false);
      f.konst = p.value("konst", false);
      f.config = p.value("config", false);
      f.flashboot = p.value("flashboot", false);
      f.raw = p.value("raw", 0u);
      progress_.on_flags(f);
      if (ctx_.quiet) return;
      clear();
      auto yn = [](bool b) { return b ? "yes" : "no"; };
      std::fprintf(stderr, "upload flags: Code=%s Const=%s Config=%s FlashBoot=%s (raw 0x%08X)\n", yn(f.code),
                   yn(f.konst), yn(f.config), yn(f.flashboot), f.raw);
    } else if (event == app_lib::kEventFlashProgress) {
      proto::ProgressEvent e;
      e.label = p.value("label", "");
      e.chunk_index = p.value("chunk_index", std::uint64_t{0});
      e.total_chunks = p.value("total_chunks", std::uint64_t{0});
      e.bytes_done = p.value("bytes_done", std::uint64_t{0});
      e.bytes_total = p.value("bytes_total", std::uint64_t{0});
      progress_.on_progress(e, now);
      const std::string line = progress_.line();
      if (tty_) {
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        bar_shown_ = true;
      } else if (progress_.region_complete()) {
        std::fprintf(stderr, "%s\n", line.c_str());
      }
    }
    std::fflush(stderr);
  }

  // Ends a half-drawn bar so that the next line starts on its own.
  void clear() {
    if (bar_shown_) std::fprintf(stderr, "\r\033[K");
    bar_shown_ = false;
  }

 private:
  const CliContext& ctx_;
  tv::Clock& clock_;
  FlashProgress& progress_;
  bool tty_;
  bool bar_shown_ = false;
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
        std::fprintf(stderr, "\r\033[K\nCancelling… (Ctrl-C again to quit at once)\n");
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

const char* yes_no(bool b) {
  return b ? "yes" : "no";
}

std::vector<std::string> regions_written(const proto::FlashReport& r) {
  std::vector<std::string> out;
  if (r.wrote_flashboot) out.emplace_back("FlashBoot");
  if (r.wrote_code) out.emplace_back("Code");
  if (r.wrote_const) out.emplace_back("Const");
  if (r.wrote_config) out.emplace_back("Config");
  return out;
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

// The Version block's payload in hex form, if the file has one.
app_lib::json version_of(const mva::Mva& m, std::span<const std::uint8_t> file) {
  const mva::Block* v = mva::first_block(m, mva::kVersion);
  if (!v || v->payload_file_offset > file.size() || v->payload_len > file.size() - v->payload_file_offset)
    return nullptr;
  return proto::hex(file.subspan(v->payload_file_offset, v->payload_len));
}

app_lib::json file_doc(const std::string& path, const mva::Mva& m, std::span<const std::uint8_t> bytes) {
  app_lib::json f;
  f["path"] = path;
  f["size"] = m.total_size;
  f["crc"] = m.crc_computed;
  f["version"] = version_of(m, bytes);
  return f;
}

// Whether the job sent its finish frame, after which the unit restarts into its application.
bool finish_sent(const proto::FlashReport& r, const proto::FlashOptions& o) {
  if (o.dry_run) return false;
  const bool wrote_any = r.wrote_flashboot || r.wrote_code || r.wrote_const || r.wrote_config;
  return wrote_any || r.flags.raw != 0 || o.ignore_flags;
}

UnitPlace wait_for_return(app_lib::Env& env, const UnitTrace& unit) {
  const auto deadline = env.clock.now() + std::chrono::milliseconds(kReturnWaitMs);
  for (;;) {
    UnitPlace p = locate_unit(env, unit);
    if (p.mode == "application" || env.clock.now() >= deadline) return p;
    env.clock.sleep_ms(static_cast<long long>(kReturnPollMs));
  }
}

void run_flash(CliContext& ctx, const FlashArgs& args) {
  const proto::FlashOptions opt{args.dry_run, args.allow_flashboot, args.ignore_flags};
  proto::Expect expect;
  if (!args.expect_size.empty()) {
    expect.size = parse_number(args.expect_size);
    if (!expect.size) return fail_usage(ctx, "--expect-size: not a number: " + args.expect_size);
  }
  if (!args.expect_crc.empty()) {
    auto crc = parse_number(args.expect_crc);
    if (!crc || *crc > 0xFFFF) return fail_usage(ctx, "--expect-crc: not a 16-bit number: " + args.expect_crc);
    expect.crc = static_cast<std::uint16_t>(*crc);
  }

  // The file is judged before any USB traffic.
  app_lib::json extra;
  extra["dry_run"] = args.dry_run;
  extra["unit"] = nullptr;  // known once the device list has been read
  auto bytes = app_lib::read_file(args.file);
  if (!bytes) return fail(ctx, bytes.err(), extra, "flash failed: ");
  auto info = app_lib::inspect_bytes(*bytes);
  if (!info) return fail(ctx, info.err(), extra, "flash failed: ");
  extra["file"] = file_doc(args.file, info->mva, *bytes);
  if (auto st = proto::check_expected(info->mva, expect); !st) return fail(ctx, st.err(), extra, "flash failed: ");
  // A file the job would refuse must not restart the unit into its bootloader first.
  if (auto st = proto::check_crc(info->mva); !st) return fail(ctx, st.err(), extra, "flash failed: ");

  app_lib::Env* env = usb_env(ctx);
  if (!env) return;
  auto target = resolve_target(*env, args.target);
  if (!target) return fail(ctx, target.err(), extra, "flash failed: ");
  const UnitTrace unit = trace_unit(*env, *target);

  std::unique_ptr<EventsFile> events;
  if (!ctx.events.empty()) {
    auto f = EventsFile::open(ctx.events, env->clock);
    if (!f) return fail(ctx, f.err(), extra);
    events = std::move(*f);
  }
  const auto start = env->clock.now();
  FlashProgress progress(*info, opt, start);
  TerminalEmitter terminal(ctx, env->clock, progress);
  TeeEmitter tee({&terminal, events.get()});
  env->emitter = &tee;
  app_lib::FlashState state;
  if (ctx.sim_chips) ctx.sim_chips->set_cancel_hook([&state] { app_lib::cancel_flash(state); });
  if (ctx.sim_cancel_at_check) {
    state.on_cancel_check = [&state, at = *ctx.sim_cancel_at_check, n = std::uint64_t{0}]() mutable {
      if (++n == at) app_lib::cancel_flash(state);
    };
  }

  std::ostream quiet(nullptr);  // the job's lines arrive as events, drawn above
  tv::Result<proto::FlashReport> r = tv::err("");
  {
    CtrlC ctrl_c(state);
    r = app_lib::flash_mva(*env, state, target->bus, target->address, args.file, opt, &quiet);
  }
  env->emitter = nullptr;
  if (ctx.sim_chips) ctx.sim_chips->set_cancel_hook({});
  terminal.clear();
  const auto elapsed = env->clock.now() - start;
  extra["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();

  if (!r) {
    const UnitPlace where = locate_unit(*env, unit);
    extra["unit"] = encode(where);
    fail(ctx, r.err(), extra, "flash failed: ");
    std::fprintf(stderr, "The unit is %s.\n", describe(where).c_str());
    return;
  }

  const UnitPlace where = finish_sent(*r, opt) ? wait_for_return(*env, unit) : locate_unit(*env, unit);
  const auto written = regions_written(*r);
  if (opt.dry_run) {
    std::fprintf(stderr, "dry run done in %s: nothing was written\n", human_duration(elapsed).c_str());
  } else {
    std::fprintf(stderr, "done in %s: %s\n", human_duration(elapsed).c_str(),
                 written.empty() ? "nothing written"
                                 : fmt::format("wrote {} ({})", join(written, ", "),
                                               human_bytes(static_cast<double>(progress.done())))
                                       .c_str());
  }

  app_lib::json doc = extra;
  doc["flags"] = app_lib::encode(r->flags);
  app_lib::json regions;
  regions["flashboot"] = r->wrote_flashboot;
  regions["code"] = r->wrote_code;
  regions["const"] = r->wrote_const;
  regions["config"] = r->wrote_config;
  doc[opt.dry_run ? "would_write" : "written"] = regions;
  doc["skipped"] = r->skipped;
  doc["warnings"] = r->basic.warnings;
  doc["unit"] = encode(where);

  if (!r->skipped_wanted.empty()) {
    const std::string text = "the chip asked for regions that were not written: " + join(r->skipped_wanted, ", ");
    ctx.exit_code = kExitSkipped;
    if (ctx.json) {
      app_lib::json out = error_doc("skipped", text);
      for (const auto& [k, v] : doc.items()) out[k] = v;
      print_doc(out);
    }
    std::fprintf(stderr, "%s\n", text.c_str());
  } else if (ctx.json) {
    app_lib::json out = ok_doc();
    for (const auto& [k, v] : doc.items()) out[k] = v;
    print_doc(out);
  }
  if (ctx.json) return;

  const auto& f = r->flags;
  std::printf("flags:   Code=%s Const=%s Config=%s FlashBoot=%s (raw 0x%08X)\n", yes_no(f.code), yes_no(f.konst),
              yes_no(f.config), yes_no(f.flashboot), f.raw);
  if (opt.dry_run) {
    std::printf("DRY RUN — nothing was written; would write: %s\n",
                written.empty() ? "nothing" : join(written, ", ").c_str());
  } else {
    std::printf("written: FlashBoot=%s Code=%s Const=%s Config=%s\n", yes_no(r->wrote_flashboot), yes_no(r->wrote_code),
                yes_no(r->wrote_const), yes_no(r->wrote_config));
  }
  for (const auto& s : r->skipped) std::printf("skipped: %s\n", s.c_str());
  for (const auto& w : r->basic.warnings) std::printf("warning: %s\n", w.c_str());
  std::printf("unit:    %s\n", describe(where).c_str());
}

}  // namespace

void add_flash(CLI::App& app, CliContext& ctx) {
  auto args = std::make_shared<FlashArgs>();
  auto* cmd = app.add_subcommand("flash", "Write an MVA file into a controller through its bootloader");
  add_target_options(cmd, args->target);
  cmd->add_option("file", args->file, "MVA firmware file")->required();
  cmd->add_flag("--dry-run", args->dry_run, "Walk the whole job without sending anything to the bootloader");
  cmd->add_flag("--allow-flashboot", args->allow_flashboot, "Write the FlashBoot region when the chip asks for it");
  cmd->add_flag("--ignore-flags", args->ignore_flags, "Write every region whatever the chip's flags say");
  cmd->add_option("--expect-size", args->expect_size, "Refuse the file unless it has exactly this many bytes");
  cmd->add_option("--expect-crc", args->expect_crc, "Refuse the file unless its CRC-16 is this (e.g. 0x1A2B)");
  cmd->callback([args, &ctx] { run_flash(ctx, *args); });
}

}  // namespace cli
