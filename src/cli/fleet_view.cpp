/*
 * Keeps one row per flashed unit and turns the station's callbacks into terminal rows, plain
 * stderr lines, event lines, per-unit JSON and production records. A unit's events go through
 * on_unit_event to find and apply, which update its row, and on_done then closes the row and
 * counts its verdict. Both callbacks hold mu_ throughout, so the private helpers that touch rows
 * take no lock themselves. summarize comes last, once the station has finished, because it reads
 * the worst code and the counts without the lock.
 */
#include "cli/fleet_view.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "cli/flash.hpp"
#include "common/text.hpp"
#include "lib_desktop/json_flash.hpp"

namespace cli {
namespace {

// Unit exit codes, least severe first: a unit a USB fault left half-written is
// the worst news for a line, a unit that was merely skipped the mildest.
int severity(int code) {
  // The position in this list is the rank, since the exit codes are not numbered by severity:
  // skipped is code 8 but ranks 1, while cancelled is code 3 and ranks 2.
  static constexpr int kOrder[] = {kExitOk,           kExitSkipped,     kExitCancelled, kExitNotRunning, kExitNotFound,
                                   kExitNoBootloader, kExitFileRefused, kExitFailed,    kExitUsb};
  for (int i = 0; i < static_cast<int>(std::size(kOrder)); ++i)
    if (kOrder[i] == code) return i;
  // A code missing from the list ranks 9, above a USB fault, so an unlisted failure cannot be
  // hidden by a milder one.
  return static_cast<int>(std::size(kOrder));
}

// What one unit's outcome means for the line: its exit code and its JSON line.
struct UnitVerdict {
  int code = kExitOk;
  std::string kind;     // the error's kind name; empty when the unit passed
  std::string message;  // the error's text
  app_lib::json doc;
};

// Three cases are told apart: no report means the job failed, a report with wanted regions skipped
// is an error document with code 8, and anything else passes. Keys common to all three are added
// afterwards.
UnitVerdict verdict(const app_lib::UnitOutcome& o, const proto::FlashOptions& opt) {
  UnitVerdict v;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.elapsed).count();
  if (!o.report) {
    v.code = exit_code(o.report.err().kind);
    v.kind = tv::kind_name(o.report.err().kind);
    v.message = o.report.error();
    v.doc = error_doc(v.kind, v.message);
  } else if (!o.report->skipped_wanted.empty()) {
    v.code = kExitSkipped;
    v.kind = "skipped";
    v.message = skipped_text(*o.report);
    v.doc = error_doc(v.kind, v.message);
  } else {
    v.doc = ok_doc();
  }
  v.doc["unit"] = app_lib::encode(o.key);
  v.doc["ended"] = app_lib::mode_name(o.ended);
  // An unknown serial becomes null rather than an empty string, so the key is present in every
  // unit's document.
  v.doc["serial_after"] = o.serial.empty() ? app_lib::json(nullptr) : app_lib::json(o.serial);
  v.doc["duration_ms"] = ms;
  // A unit with skipped regions also has a report, so its error document still lists its regions.
  if (o.report) put_regions(v.doc, *o.report, opt.dry_run);
  return v;
}

// Serials and error texts come from devices: escaped for the terminal.
std::string or_dash(const std::string& s) {
  return s.empty() ? std::string("-") : tv::printable(s);
}

// The phrases complete the sentence "the unit is ..." that on_done builds for a failed unit.
std::string place_text(app_lib::Mode ended) {
  switch (ended) {
    case app_lib::Mode::Application:
      return "running its application";
    case app_lib::Mode::Bootloader:
      return "in its bootloader";
    case app_lib::Mode::Absent:
      return "not on the bus";
    case app_lib::Mode::Unknown:
      break;
  }
  return "somewhere unknown (the bus could not be read)";
}

}  // namespace

// The context, clock and info are kept by reference and must outlive the view, since find builds
// new rows from info later. The record and events pointers may be null, which turns those outputs
// off. With --quiet tty_ is false even on a terminal, so nothing is redrawn.
FleetView::FleetView(CliContext& ctx, tv::Clock& clock, const app_lib::MvaInfo& info, const proto::FlashOptions& opt,
                     const std::vector<app_lib::FleetUnit>& units, app_lib::json file, tv::OutputFile* record,
                     app_lib::Emitter* events, app_lib::RecordContext record_context)
    : ctx_(ctx),
      clock_(clock),
      opt_(opt),
      file_(std::move(file)),
      record_(record),
      events_(events),
      record_context_(std::move(record_context)),
      info_(info),
      tty_(isatty(STDERR_FILENO) != 0 && !ctx.quiet) {
  for (const auto& u : units)
    rows_.push_back(Row{u.key, std::make_unique<FlashProgress>(info, opt, clock.now()), "waiting", ""});
}

void FleetView::on_unit_event(const app_lib::UnitKey& unit, const app_lib::UnitEvent& e) {
  std::lock_guard lock(mu_);
  Row* row = find(unit);
  const auto now = clock_.now();
  // The event is emitted with its unit's key added, because lines from several units share one
  // stream.
  if (events_) {
    app_lib::json tagged = app_lib::encode(e);
    tagged["unit"] = app_lib::encode(unit);
    events_->emit(app_lib::event_name(e), tagged);
  }
  // Progress within a region returns false and waits for the 100 ms limit; a new step or a
  // completed region is drawn at once.
  const bool changed = apply(*row, e, now);
  // At most ten redraws a second, and at every change of state.
  if (tty_ && (changed || now - last_draw_ >= std::chrono::milliseconds(100))) draw(now);
}

// Steps set the row's state, while logs, flags and progress feed the row's FlashProgress, from
// which row_line later takes the bar and the rate.
bool FleetView::apply(Row& row, const app_lib::UnitEvent& e, std::chrono::nanoseconds now) {
  if (const auto* step = std::get_if<app_lib::UnitStep>(&e)) {
    const bool flashing = *step == app_lib::UnitStep::Flashing;
    row.state = opt_.dry_run && flashing ? "rehearsing" : app_lib::unit_step_name(*step);
    // The end of a unit gets its own line from on_done.
    const bool ended =
        *step == app_lib::UnitStep::Done || *step == app_lib::UnitStep::Failed || *step == app_lib::UnitStep::Cancelled;
    if (!ended) plain(row, row.state);
    return true;
  }
  if (const auto* log = std::get_if<proto::LogEvent>(&e)) {
    // Log lines count even when they are not shown: their time marks where the next chunk's work
    // begins, which keeps waits out of the rate.
    row.progress->on_log(now);
    if (ctx_.verbose && !tty_) plain(row, "[" + log->level + "] " + log->msg);
  } else if (const auto* flags = std::get_if<proto::Flags>(&e)) {
    row.progress->on_flags(*flags);
  } else if (const auto* p = std::get_if<proto::ProgressEvent>(&e)) {
    row.progress->on_progress(*p, now);
    if (row.progress->region_complete()) {
      const std::string size = human_bytes(static_cast<double>(p->bytes_total));
      plain(row, opt_.dry_run ? fmt::format("{}: would write {} (DRY RUN)", p->label, size)
                              : fmt::format("{} written ({})", p->label, size));
      return true;
    }
  }
  return false;
}

void FleetView::on_done(const app_lib::UnitOutcome& o) {
  std::lock_guard lock(mu_);
  Row* row = find(o.key);
  UnitVerdict v = verdict(o, opt_);
  // The code is replaced only by a more severe one, so the order in which units finish does not
  // matter. After a skipped unit (8), a cancelled one (3) makes the run's code 3.
  worst_ = severity(v.code) > severity(worst_) ? v.code : worst_;
  (v.code == kExitOk ? ok_ : failed_) += 1;
  if (row) {
    // An ended row is passed over by find, so the same unit plugged in again starts a fresh row
    // and this result stays in the table.
    row->ended = true;
    const char* ok_state = opt_.dry_run ? "rehearsed" : "done";
    row->state = v.code == kExitOk ? ok_state : v.kind;
    row->end = v.code == kExitOk
                   ? fmt::format("{} in {}, {}", ok_state, human_duration(o.elapsed), app_lib::mode_name(o.ended))
                   : fmt::format("{} ({}); the unit is {}", row->state, v.message, place_text(o.ended));
    plain(*row, row->end);
  }
  if (ctx_.json) {
    // This one-argument print_doc leaves the run's output files open; the overload taking the
    // context closes them and is kept for the summary.
    print_doc(v.doc);
    std::fflush(stdout);
  }
  // Written under the lock, so records of units that finish together cannot mix.
  if (record_) record_->write(app_lib::unit_record(o, record_context_).dump() + '\n');
  if (tty_) draw(clock_.now());
}

void FleetView::summarize(std::size_t units, std::chrono::nanoseconds elapsed) {
  // Must be set before the summary is printed: print_doc may raise a code of 0 to 9 when an output
  // file fails, and a later assignment would lose that.
  ctx_.exit_code = worst();
  // A dry run wrote nothing: its units are rehearsed, not succeeded.
  const char* good = opt_.dry_run ? "rehearsed" : "succeeded";
  if (ctx_.json) {
    app_lib::json summary = worst() == kExitOk ? ok_doc() : error_doc("units", "not every unit succeeded");
    summary["summary"] = {{"units", units}, {good, succeeded()}, {"failed", failed()}};
    summary["file"] = file_;
    summary["dry_run"] = opt_.dry_run;
    summary["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    print_doc(ctx_, summary);
    return;
  }
  // print_rows takes mu_ itself, and the mutex is not recursive, so summarize must not be holding
  // it here.
  print_rows();
  std::printf("%s%zu units in %s: %d %s, %d failed%s\n", opt_.dry_run ? "DRY RUN — " : "", units,
              human_duration(elapsed).c_str(), succeeded(), good, failed(),
              opt_.dry_run ? "; nothing was written" : "");
}

void FleetView::print_rows() {
  std::lock_guard lock(mu_);
  for (const auto& r : rows_)
    std::printf("%-9s %-12s %s\n", r.key.port.c_str(), or_dash(r.key.serial).c_str(), tv::printable(r.end).c_str());
}

// Searches newest first and adds a waiting row when no open one matches, so the result is not
// null. The pointer is good only until the next call, as push_back may move the rows.
FleetView::Row* FleetView::find(const app_lib::UnitKey& key) {
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it)
    if (it->key == key && !it->ended) return &*it;
  rows_.push_back(Row{key, std::make_unique<FlashProgress>(info_, opt_, clock_.now()), "waiting", ""});
  return &rows_.back();
}

// Without a terminal (or with --json) one plain line per step, on stderr.
void FleetView::plain(const Row& r, const std::string& what) {
  if (tty_ || ctx_.quiet) return;
  std::fprintf(stderr, "%s %s: %s\n", r.key.port.c_str(), or_dash(r.key.serial).c_str(), tv::printable(what).c_str());
}

std::string FleetView::row_line(const Row& r) const {
  const auto done = r.progress->done();
  // A total of at least 1 avoids dividing by zero before any region is known. With 512 of 2048
  // bytes done, the bar has 5 of 20 marks and shows 25%.
  const auto total = std::max<std::uint64_t>(r.progress->total(), 1);
  constexpr int kWidth = 20;
  const int filled = static_cast<int>(std::min<std::uint64_t>(done * kWidth / total, kWidth));
  const std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                          std::string(static_cast<std::size_t>(kWidth - filled), '-') + "]";
  const auto rate = r.progress->rate();
  const std::string rate_text = rate ? human_bytes(*rate) + "/s" : "";
  return fmt::format("{:<9} {:<12} {:<9} {} {:>3}% {:>12} {}", r.key.port, or_dash(r.key.serial),
                     r.progress->region().empty() ? "-" : r.progress->region(), bar, done * 100 / total, rate_text,
                     tv::printable(r.end.empty() ? r.state : r.end));
}

// Moves the cursor up over the rows drawn last time and rewrites each line. Rows are never
// removed, so no old line is left below; new ones extend the block.
void FleetView::draw(std::chrono::nanoseconds now) {
  last_draw_ = now;
  // Skipped on the first draw, since terminals take a count of 0 as 1 and would move up over an
  // unrelated line.
  if (drawn_rows_ > 0) std::fprintf(stderr, "\033[%zuA", drawn_rows_);
  for (const auto& r : rows_) std::fprintf(stderr, "\r\033[K%s\n", row_line(r).c_str());
  drawn_rows_ = rows_.size();
  std::fflush(stderr);
}

}  // namespace cli
