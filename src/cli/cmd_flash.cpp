// tonvale-cli flash [--serial S | --bus B --address A] FILE: writes an MVA file
// into a controller with one overall progress line. Ctrl-C cancels the job at
// its next check (a second Ctrl-C quits at once). Afterwards it says where the
// unit is, whatever the outcome.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>

#include "cli/commands.hpp"
#include "cli/events.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "cli/target.hpp"
#include "lib_desktop/files.hpp"
#include "lib_desktop/flash_commands.hpp"
#include "lib_desktop/fleet.hpp"
#include "lib_desktop/json_flash.hpp"
#include "lib_desktop/mva_info.hpp"
#include "lib_desktop/usb_commands.hpp"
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
  explicit CtrlC(app_lib::FlashState& state) : CtrlC([&state] { app_lib::cancel_flash(state); }) {}
  explicit CtrlC(std::function<void()> cancel) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    thread_ = std::thread([set, cancel = std::move(cancel)] {
      int presses = 0;
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0 || sig == SIGUSR1) return;
        if (++presses > 1) std::_Exit(130);
        std::fprintf(stderr, "\r\033[K\nCancelling… (Ctrl-C again to quit at once)\n");
        cancel();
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

// --expect-size and --expect-crc, either or both.
tv::Result<proto::Expect> expected_file(const FlashArgs& args) {
  proto::Expect expect;
  if (!args.expect_size.empty()) {
    expect.size = parse_number(args.expect_size);
    if (!expect.size) return tv::err(tv::ErrorKind::Invalid, "--expect-size: not a number: " + args.expect_size);
  }
  if (!args.expect_crc.empty()) {
    auto crc = parse_number(args.expect_crc);
    if (!crc || *crc > 0xFFFF)
      return tv::err(tv::ErrorKind::Invalid, "--expect-crc: not a 16-bit number: " + args.expect_crc);
    expect.crc = static_cast<std::uint16_t>(*crc);
  }
  return expect;
}

// The firmware file, read and judged before any USB traffic: it parses, it is
// the expected one and its CRC matches, so a refused file never restarts a
// unit. `extra` gains the file's description once the file has been read.
struct JudgedFile {
  std::vector<std::uint8_t> bytes;
  app_lib::MvaInfo info;
};

tv::Result<JudgedFile> judge_file(const std::string& path, const proto::Expect& expect, app_lib::json& extra) {
  auto bytes = app_lib::read_file(path);
  if (!bytes) return bytes.err();
  auto info = app_lib::inspect_bytes(*bytes);
  if (!info) return info.err();
  extra["file"] = file_doc(path, info->mva, *bytes);
  if (auto st = proto::check_expected(info->mva, expect); !st) return st.err();
  if (auto st = proto::check_crc(info->mva); !st) return st.err();
  return JudgedFile{std::move(*bytes), std::move(*info)};
}

void run_flash(CliContext& ctx, const FlashArgs& args) {
  const proto::FlashOptions opt{args.dry_run, args.allow_flashboot, args.ignore_flags};
  const auto parsed = expected_file(args);
  if (!parsed) return fail_usage(ctx, parsed.error());
  app_lib::json extra;
  extra["dry_run"] = args.dry_run;
  extra["unit"] = nullptr;  // known once the device list has been read
  auto judged = judge_file(args.file, *parsed, extra);
  if (!judged) return fail(ctx, judged.err(), extra, "flash failed: ");
  const app_lib::MvaInfo& info = judged->info;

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
  FlashProgress progress(info, opt, start);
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

// ---------------------------------------------------------------------------
// Several units at once.

// Unit exit codes, least severe first: a unit a USB fault left half-written is
// the worst news for a line, a unit that was merely skipped the mildest.
int severity(int code) {
  static constexpr int kOrder[] = {kExitOk,           kExitSkipped,     kExitCancelled, kExitNotFound,
                                   kExitNoBootloader, kExitFileRefused, kExitFailed,    kExitUsb};
  for (int i = 0; i < static_cast<int>(std::size(kOrder)); ++i)
    if (kOrder[i] == code) return i;
  return static_cast<int>(std::size(kOrder));
}

std::string utc_now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// What one unit's outcome means for the line: its exit code and its JSON line.
struct UnitVerdict {
  int code = kExitOk;
  app_lib::json doc;
};

UnitVerdict verdict(const app_lib::UnitOutcome& o, const proto::FlashOptions& opt) {
  UnitVerdict v;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.elapsed).count();
  if (!o.report) {
    v.code = exit_code(o.report.err().kind);
    v.doc = error_doc(tv::kind_name(o.report.err().kind), o.report.error());
  } else if (!o.report->skipped_wanted.empty()) {
    v.code = kExitSkipped;
    v.doc = error_doc("skipped",
                      "the chip asked for regions that were not written: " + join(o.report->skipped_wanted, ", "));
  } else {
    v.doc = ok_doc();
  }
  v.doc["unit"] = app_lib::encode(o.key);
  v.doc["ended"] = o.ended;
  v.doc["duration_ms"] = ms;
  if (o.report) {
    app_lib::json regions;
    regions["flashboot"] = o.report->wrote_flashboot;
    regions["code"] = o.report->wrote_code;
    regions["const"] = o.report->wrote_const;
    regions["config"] = o.report->wrote_config;
    v.doc[opt.dry_run ? "would_write" : "written"] = regions;
  }
  return v;
}

// The rows of a fleet run: redrawn in place on a terminal, plain lines
// otherwise; with --json one line per unit as it ends; --record appends the
// unit's production record.
class FleetView final : public app_lib::FleetSink {
 public:
  FleetView(CliContext& ctx, tv::Clock& clock, const app_lib::MvaInfo& info, const proto::FlashOptions& opt,
            const std::vector<app_lib::FleetUnit>& units, app_lib::json file, std::ofstream* record,
            app_lib::Emitter* events)
      : ctx_(ctx),
        clock_(clock),
        opt_(opt),
        file_(std::move(file)),
        record_(record),
        events_(events),
        tty_(isatty(STDERR_FILENO) != 0 && !ctx.quiet) {
    for (const auto& u : units)
      rows_.push_back(Row{u.key, std::make_unique<FlashProgress>(info, opt, clock.now()), "waiting", ""});
  }

  void on_event(const app_lib::UnitKey& unit, std::string_view event, const app_lib::json& p) override {
    std::lock_guard lock(mu_);
    Row* row = find(unit);
    if (!row) return;
    const auto now = clock_.now();
    if (events_) {
      app_lib::json tagged = p;
      tagged["unit"] = app_lib::encode(unit);
      events_->emit(event, tagged);
    }
    bool changed = false;
    if (event == app_lib::kEventUnitState) {
      row->state = p.value("state", "");
      changed = true;
      // The end of a unit gets its own line from on_done.
      if (row->state != "done" && row->state != "failed" && row->state != "cancelled") plain(*row, row->state);
    } else if (event == app_lib::kEventFlashLog) {
      row->progress->on_log(now);
      const std::string msg = p.value("msg", "");
      if (ctx_.verbose && !tty_) plain(*row, "[" + p.value("level", "") + "] " + msg);
    } else if (event == app_lib::kEventUploadFlags) {
      proto::Flags f;
      f.code = p.value("code", false);
      f.konst = p.value("konst", false);
      f.config = p.value("config", false);
      f.flashboot = p.value("flashboot", false);
      f.raw = p.value("raw", 0u);
      row->progress->on_flags(f);
    } else if (event == app_lib::kEventFlashProgress) {
      proto::ProgressEvent e;
      e.label = p.value("label", "");
      e.chunk_index = p.value("chunk_index", std::uint64_t{0});
      e.total_chunks = p.value("total_chunks", std::uint64_t{0});
      e.bytes_done = p.value("bytes_done", std::uint64_t{0});
      e.bytes_total = p.value("bytes_total", std::uint64_t{0});
      row->progress->on_progress(e, now);
      if (row->progress->region_complete()) {
        changed = true;
        plain(*row, fmt::format("{} written ({})", e.label, human_bytes(static_cast<double>(e.bytes_total))));
      }
    }
    // At most ten redraws a second, and at every change of state.
    if (tty_ && (changed || now - last_draw_ >= std::chrono::milliseconds(100))) draw(now);
  }

  void on_done(const app_lib::UnitOutcome& o) override {
    std::lock_guard lock(mu_);
    Row* row = find(o.key);
    UnitVerdict v = verdict(o, opt_);
    worst_ = severity(v.code) > severity(worst_) ? v.code : worst_;
    (v.code == kExitOk ? ok_ : failed_) += 1;
    if (row) {
      row->state = v.code == kExitOk ? "done" : v.doc["error"].value("kind", "failed");
      row->end = v.code == kExitOk ? fmt::format("done in {}, {}", human_duration(o.elapsed), o.ended)
                                   : fmt::format("{} ({}); the unit is {}", row->state,
                                                 v.doc["error"].value("message", ""), place_text(o.ended));
      plain(*row, row->end);
    }
    if (ctx_.json) {
      print_doc(v.doc);
      std::fflush(stdout);
    }
    if (record_) {
      app_lib::json r;
      r["time"] = utc_now();
      r["port"] = o.key.port;
      r["serial"] = o.key.serial;
      r["file"] = file_;
      r["options"] = {
          {"dry_run", opt_.dry_run}, {"allow_flashboot", opt_.allow_flashboot}, {"ignore_flags", opt_.ignore_flags}};
      r["duration_ms"] = v.doc["duration_ms"];
      r["outcome"] = v.code == kExitOk ? "ok" : v.doc["error"].value("kind", "failed");
      r["ended"] = o.ended;
      r["error"] = v.code == kExitOk ? app_lib::json(nullptr) : v.doc["error"]["message"];
      *record_ << r.dump() << '\n';
      record_->flush();
    }
    if (tty_) draw(clock_.now());
  }

  int worst() const { return worst_; }
  int succeeded() const { return ok_; }
  int failed() const { return failed_; }

  // The rows as they stand, one line each (for the final table).
  void print_rows() {
    std::lock_guard lock(mu_);
    for (const auto& r : rows_)
      std::printf("%-9s %-12s %s\n", r.key.port.c_str(), or_dash(r.key.serial).c_str(), r.end.c_str());
  }

 private:
  struct Row {
    app_lib::UnitKey key;
    std::unique_ptr<FlashProgress> progress;
    std::string state;
    std::string end;
  };

  static std::string or_dash(const std::string& s) { return s.empty() ? std::string("-") : s; }
  static std::string place_text(const std::string& ended) {
    if (ended == "application") return "running its application";
    if (ended == "bootloader") return "in its bootloader";
    if (ended == "absent") return "not on the bus";
    return "somewhere unknown (the bus could not be read)";
  }

  Row* find(const app_lib::UnitKey& key) {
    for (auto& r : rows_)
      if (r.key == key) return &r;
    return nullptr;
  }

  // Without a terminal (or with --json) one plain line per step, on stderr.
  void plain(const Row& r, const std::string& what) {
    if (tty_ || ctx_.quiet) return;
    std::fprintf(stderr, "%s %s: %s\n", r.key.port.c_str(), or_dash(r.key.serial).c_str(), what.c_str());
  }

  std::string row_line(const Row& r) const {
    const auto done = r.progress->done();
    const auto total = std::max<std::uint64_t>(r.progress->total(), 1);
    constexpr int kWidth = 20;
    const int filled = static_cast<int>(std::min<std::uint64_t>(done * kWidth / total, kWidth));
    const std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                            std::string(static_cast<std::size_t>(kWidth - filled), '-') + "]";
    const auto rate = r.progress->rate();
    const std::string rate_text = rate ? human_bytes(*rate) + "/s" : "";
    return fmt::format("{:<9} {:<12} {:<9} {} {:>3}% {:>12} {}", r.key.port, or_dash(r.key.serial),
                       r.progress->region().empty() ? "-" : r.progress->region(), bar, done * 100 / total, rate_text,
                       r.end.empty() ? r.state : r.end);
  }

  void draw(std::chrono::nanoseconds now) {
    last_draw_ = now;
    if (drawn_) std::fprintf(stderr, "\033[%zuA", rows_.size());
    for (const auto& r : rows_) std::fprintf(stderr, "\r\033[K%s\n", row_line(r).c_str());
    drawn_ = true;
    std::fflush(stderr);
  }

  CliContext& ctx_;
  tv::Clock& clock_;
  proto::FlashOptions opt_;
  app_lib::json file_;
  std::ofstream* record_;
  app_lib::Emitter* events_;
  bool tty_;
  std::mutex mu_;
  std::vector<Row> rows_;
  bool drawn_ = false;
  std::chrono::nanoseconds last_draw_{0};
  int worst_ = kExitOk;
  int ok_ = 0;
  int failed_ = 0;
};

// The units the options name: all of them, or one per --port and --serial.
tv::Result<std::vector<app_lib::FleetUnit>> select_units(app_lib::Env& env, const FlashArgs& args) {
  auto list = app_lib::list_devices(env);
  if (!list) return list.err();
  const auto all = app_lib::fleet_units(*list);
  if (args.all) {
    if (all.empty()) return tv::err(tv::ErrorKind::NotFound, "no controller or bootloader found");
    return all;
  }
  std::vector<app_lib::FleetUnit> out;
  auto add = [&](const app_lib::FleetUnit& u) -> tv::Status {
    for (const auto& o : out)
      if (o.key.port == u.key.port) return tv::err(tv::ErrorKind::Invalid, "unit " + u.key.port + " selected twice");
    out.push_back(u);
    return {};
  };
  for (const auto& port : args.ports) {
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& u) { return u.key.port == port; });
    if (it == all.end()) return tv::err(tv::ErrorKind::NotFound, "no controller or bootloader on port " + port);
    if (auto st = add(*it); !st) return st.err();
  }
  for (const auto& serial : args.serials) {
    std::vector<const app_lib::FleetUnit*> hits;
    for (const auto& u : all)
      if (u.key.serial == serial) hits.push_back(&u);
    if (hits.empty()) return tv::err(tv::ErrorKind::NotFound, "no controller with serial " + serial);
    if (hits.size() > 1) {
      std::string ports;
      for (const auto* h : hits) ports += (ports.empty() ? "" : ", ") + h->key.port;
      return tv::err(tv::ErrorKind::Invalid,
                     fmt::format("serial {} is on several units (ports {}): name them with --port", serial, ports));
    }
    if (auto st = add(*hits.front()); !st) return st.err();
  }
  return out;
}

void run_fleet(CliContext& ctx, const FlashArgs& args) {
  const proto::FlashOptions opt{args.dry_run, args.allow_flashboot, args.ignore_flags};
  const auto parsed = expected_file(args);
  if (!parsed) return fail_usage(ctx, parsed.error());
  app_lib::json extra = app_lib::json::object();
  auto judged = judge_file(args.file, *parsed, extra);
  if (!judged) return fail(ctx, judged.err(), extra, "flash failed: ");
  const app_lib::json file = extra["file"];
  const app_lib::MvaInfo& info = judged->info;

  app_lib::Env* env = usb_env(ctx);
  if (!env) return;
  auto units = select_units(*env, args);
  if (!units) return fail(ctx, units.err(), extra, "flash failed: ");

  std::unique_ptr<std::ofstream> record;
  if (!args.record.empty()) {
    record = std::make_unique<std::ofstream>(args.record, std::ios::binary | std::ios::app);
    if (!*record)
      return fail(ctx, tv::err(tv::ErrorKind::Invalid, "cannot open the record file " + args.record), extra);
  }
  std::unique_ptr<EventsFile> events;
  if (!ctx.events.empty()) {
    auto f = EventsFile::open(ctx.events, env->clock);
    if (!f) return fail(ctx, f.err(), extra);
    events = std::move(*f);
  }

  FleetView view(ctx, env->clock, info, opt, *units, file, record.get(), events.get());
  app_lib::FleetFlash fleet(*env, *units, &view);
  // Scripted simulated chips cancel their own unit, or every unit the script names.
  for (const auto& [port, chips] : ctx.sim_fleet_chips)
    chips->set_cancel_hook([&fleet, port = port] { fleet.cancel(port); });
  if (ctx.sim_cancel_at_check) {
    auto counts = std::make_shared<std::map<std::string, std::uint64_t>>();
    auto mu = std::make_shared<std::mutex>();
    fleet.on_cancel_check = [&fleet, &ctx, counts, mu, at = *ctx.sim_cancel_at_check](const app_lib::UnitKey& k) {
      if (!ctx.sim_script_port.empty() && ctx.sim_script_port != k.port) return;
      std::lock_guard lock(*mu);
      if (++(*counts)[k.port] == at) fleet.cancel(k.port);
    };
  }
  const auto start = env->clock.now();
  std::vector<app_lib::UnitOutcome> out;
  {
    CtrlC ctrl_c([&fleet] { fleet.cancel_all(); });
    out = fleet.run(judged->bytes, info.mva, opt);
  }
  for (const auto& [port, chips] : ctx.sim_fleet_chips) chips->set_cancel_hook({});
  const auto elapsed = env->clock.now() - start;

  ctx.exit_code = view.worst();
  if (ctx.json) {
    app_lib::json summary = view.worst() == kExitOk ? ok_doc() : error_doc("units", "not every unit succeeded");
    summary["summary"] = {{"units", out.size()}, {"succeeded", view.succeeded()}, {"failed", view.failed()}};
    summary["file"] = file;
    summary["dry_run"] = opt.dry_run;
    summary["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    print_doc(summary);
    return;
  }
  view.print_rows();
  std::printf("%zu units in %s: %d succeeded, %d failed\n", out.size(), human_duration(elapsed).c_str(),
              view.succeeded(), view.failed());
}

}  // namespace

void add_flash(CLI::App& app, CliContext& ctx) {
  auto args = std::make_shared<FlashArgs>();
  auto* cmd = app.add_subcommand("flash", "Write an MVA file into a controller through its bootloader");
  auto* bus = cmd->add_option("--bus", args->target.bus, "USB bus number")->check(CLI::Range(0, 255));
  auto* address = cmd->add_option("--address", args->target.address, "USB device address")->check(CLI::Range(0, 255));
  bus->needs(address);
  address->needs(bus);
  auto* serial = cmd->add_option("--serial", args->serials,
                                 "The controller with this serial number (repeat it to flash several at once)");
  serial->excludes(bus)->excludes(address);
  auto* port = cmd->add_option("--port", args->ports, "The unit on this port path, e.g. 1-2.3 (repeatable)");
  port->excludes(bus)->excludes(address);
  cmd->add_flag("--all", args->all, "Flash every attached controller and bootloader at once")
      ->excludes(bus)
      ->excludes(address)
      ->excludes(serial)
      ->excludes(port);
  cmd->add_option("--record", args->record, "With several units: append one JSON line per unit to FILE");
  cmd->add_option("file", args->file, "MVA firmware file")->required();
  cmd->add_flag("--dry-run", args->dry_run, "Walk the whole job without sending anything to the bootloader");
  cmd->add_flag("--allow-flashboot", args->allow_flashboot, "Write the FlashBoot region when the chip asks for it");
  cmd->add_flag("--ignore-flags", args->ignore_flags, "Write every region whatever the chip's flags say");
  cmd->add_option("--expect-size", args->expect_size, "Refuse the file unless it has exactly this many bytes");
  cmd->add_option("--expect-crc", args->expect_crc, "Refuse the file unless its CRC-16 is this (e.g. 0x1A2B)");
  cmd->callback([args, &ctx] {
    if (args->all || !args->ports.empty() || args->serials.size() > 1 || !args->record.empty())
      return run_fleet(ctx, *args);
    if (!args->serials.empty()) args->target.serial = args->serials.front();
    run_flash(ctx, *args);
  });
}

}  // namespace cli
