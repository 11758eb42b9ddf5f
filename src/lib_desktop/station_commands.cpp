/*
 * Runs the production station for the page. A start checks the firmware, opens the optional log
 * and prepares the sink before the station launches its threads. From then on the station's calls
 * arrive at the sink, which writes a JSON line for each ended unit and passes events on to the
 * page. Ports are claimed through the table shared with the flash job, so a unit held there is
 * reported busy with the reason.
 */
#include "lib_desktop/station_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <utility>
#include <variant>

#include "common/messages.hpp"
#include "lib_desktop/file_check.hpp"

#ifndef TONVALE_VERSION
#error "TONVALE_VERSION must name the tool's version"
#endif

namespace app_lib {

namespace {

std::string errno_text(int e) {
  return std::generic_category().message(e);
}

// One record, one write, then synced: a line is either wholly in the log and on
// the disk, or the run hears why not.
tv::Status append_line(int fd, const json& record) {
  // Without indentation the record stays on one line. Invalid UTF-8 is replaced, where the
  // library's default would throw.
  const std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  ssize_t n = 0;
  do {
    // Repeated only when a signal interrupted the call before anything was written. A short write
    // is not continued but reported as an error below.
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return tv::err(tv::ErrorKind::Output, tv::msg::log_write_failed(errno_text(errno)));
  if (static_cast<std::size_t>(n) != line.size())
    return tv::err(tv::ErrorKind::Output, tv::msg::log_write_failed("only part of the line was written"));
  if (::fsync(fd) != 0) return tv::err(tv::ErrorKind::Output, tv::msg::log_write_failed(errno_text(errno)));
  return {};
}

// Compares device and inode, so a symbolic link or a second hard link to the firmware is
// recognised under another name. If either lookup fails the files count as different.
bool same_file(int fd, const std::string& path) {
  struct stat a {};
  struct stat b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What the page reads of a run, in the event and in the status alike.
json run_counts(const StationRun& r) {
  json j = json::object();
  j["running"] = r.running;
  j["auto"] = r.auto_mode;
  j["passed"] = r.passed;
  j["failed"] = r.failed;
  j["total"] = r.total;
  return j;
}

json encode_error(const tv::Error& e) {
  return json{{"kind", tv::kind_name(e.kind)}, {"message", e.text}};
}

}  // namespace

// Turns the station's typed calls into the page's events, and writes each
// unit's line before the station counts the unit.
class WindowStation::Sink final : public StationSink {
 public:
  Sink(Env env, StationEvents& events) : env_(env), events_(events) {}

  // Replaces everything kept for a run, including the earlier log error, which would otherwise
  // keep the new log from being written.
  void begin(RecordContext ctx, tv::Fd log, std::function<void()> stop_run) {
    std::lock_guard<std::mutex> lk(mu_);
    ctx_ = std::move(ctx);
    log_ = std::move(log);
    log_error_.reset();
    busy_.clear();
    stop_run_ = std::move(stop_run);
  }

  // Why the station left a unit alone, told with the unit's "busy" state.
  void busy(const std::string& port, std::string why) {
    std::lock_guard<std::mutex> lk(mu_);
    busy_[port] = std::move(why);
  }

  void on_unit_event(const UnitKey& unit, const UnitEvent& e) override {
    std::visit([&](const auto& v) { forward(unit, v); }, e);
  }

  void on_done(const UnitOutcome& o) override {
    json record;
    std::function<void()> stop_run;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Built even without a log or after a log failure, because the page's event carries it too.
      record = unit_record(o, ctx_);
      // After the first failed write no further line is tried in this run, so the error kept is
      // the one that stopped it.
      if (log_ && !log_error_) {
        if (auto written = append_line(log_.get(), record); !written) {
          log_error_ = written.err();
          // Copied here and called after the lock is dropped: stopping the station can lead to
          // on_run, which takes this same mutex.
          stop_run = stop_run_;
        }
      }
    }
    if (stop_run) stop_run();
    json p = json::object();
    p["unit"] = encode(o.key);
    p["record"] = std::move(record);
    p["error"] = o.report ? json(nullptr) : encode_error(o.report.err());
    events_.after(o.key, kEventStationDone, std::move(p));
  }

  void on_run(const StationRun& r) override {
    json p = run_counts(r);
    // The station sets its reason as soon as it begins to stop, while units may still be running.
    // The page gets it only with the report that the run is over.
    p["reason"] = !r.running && r.reason ? json(*r.reason) : json(nullptr);
    p["message"] = nullptr;
    {
      // The words behind a log failure, for the page to explain.
      std::lock_guard<std::mutex> lk(mu_);
      if (log_error_) p["message"] = log_error_->text;
    }
    // Every unit's last events before the run says it is over.
    if (!r.running) events_.drain();
    if (env_.emitter) env_.emitter->emit(kEventStationRun, p);
  }

 private:
  void forward(const UnitKey& k, const proto::LogEvent& e) { events_.log(k, e); }
  void forward(const UnitKey& k, const proto::ProgressEvent& e) { events_.progress(k, e); }
  void forward(const UnitKey& k, const proto::Flags& f) { events_.flags(k, f); }
  void forward(const UnitKey& k, const proto::StepEvent& e) { events_.step(k, e); }
  void forward(const UnitKey& k, UnitStep s) {
    // The state first: the reason belongs to the busy state, not to the one before.
    events_.state(k, unit_step_name(s));
    if (s == UnitStep::Busy) {
      std::optional<std::string> why;
      {
        std::lock_guard<std::mutex> lk(mu_);
        // The claim callback stores the reason before the station sends Busy, so it is already
        // here. It is copied out so that the event is sent without the lock.
        if (auto it = busy_.find(k.port); it != busy_.end()) why = it->second;
      }
      if (why) events_.log(k, proto::LogEvent{"warn", *why});
    }
  }

  Env env_;
  StationEvents& events_;
  // Guards the members below it, which unit threads use in on_done while other calls read or
  // replace them.
  std::mutex mu_;
  RecordContext ctx_;
  tv::Fd log_;
  std::optional<tv::Error> log_error_;
  std::map<std::string, std::string> busy_;
  std::function<void()> stop_run_;
};

WindowStation::WindowStation(Env env, PortClaims& claims, LogOpener open_log, RecordAdjust adjust)
    : env_(env),
      claims_(claims),
      open_log_(std::move(open_log)),
      adjust_(std::move(adjust)),
      events_(env.clock, env.emitter),
      sink_(std::make_unique<Sink>(env, events_)) {
  // Called by the station without its own lock, before it announces the unit as busy. The refusal
  // text must be stored at this point for that event to find it.
  auto claim = [this](const std::string& port) {
    auto held = claims_.claim(port, Holder::Station);
    if (!held) sink_->busy(port, held.error());
    return static_cast<bool>(held);
  };
  auto release = [this](const std::string& port) { claims_.release(port, Holder::Station); };
  station_ = std::make_unique<Station>(env_, *sink_, claim, release);
}

WindowStation::~WindowStation() {
  // The run has to end first, since unit threads still call the sink and the claim table through
  // this object.
  shutdown();
  station_.reset();
}

tv::Result<json> WindowStation::start(const StationStartArgs& a) {
  // Refused before `begin` replaces the log and the record context that the current run's units
  // still need.
  if (station_->status().running) return tv::err(tv::ErrorKind::Busy, std::string(tv::msg::kStationRunning));
  // The firmware is pinned: a run without the inspected file's facts is refused.
  if (!a.expect) {
    return tv::err(tv::ErrorKind::Invalid, tv::msg::invalid_arg("station_start", "expect",
                                                                "command station_start missing required key expect"));
  }
  proto::FlashOptions o;
  o.dry_run = a.options.dry_run;
  o.allow_flashboot = a.options.allow_flashboot;
  o.ignore_flags = a.options.ignore_flags;
  proto::Expect expect{a.expect->size, a.expect->crc, a.expect->chip};
  expect.sha256 = a.expect->sha256;
  proto::FoundFile found;
  TV_ASSIGN_OR_RETURN(CheckedFile checked, check_file(a.path, expect, found));

  tv::Fd log;
  if (a.log) {
    if (!open_log_) return tv::err(tv::ErrorKind::Invalid, std::string(tv::msg::kLogNotPicked));
    TV_ASSIGN_OR_RETURN(log, open_log_(*a.log));
    // Made on the opened descriptor, before any record is written, so unit lines cannot end up in
    // the firmware file.
    if (same_file(log.get(), a.path)) return tv::err(tv::ErrorKind::Invalid, std::string(tv::msg::kLogIsFirmware));
  }
  // Must come before the start below, which moves the checked bytes and model away.
  RecordContext ctx = record_context(a.path, checked.bytes, checked.model, o);
  ctx.station = host_name();
  ctx.tool_version = TONVALE_VERSION;
  ctx.operator_name = a.operator_name;
  ctx.work_order = a.work_order;
  // Runs last, so it sees the filled context and can change any field set above.
  if (adjust_) adjust_(ctx);

  events_.clear();
  // Has to precede the station's start: units may be refused or even finish before that call
  // returns, and their records need this context and log.
  sink_->begin(std::move(ctx), std::move(log), [this] { station_->stop(kStopLogFailed); });
  // `count` and `poll` keep their defaults, so no unit limit ends the run, and auto mode scans
  // every 250 ms.
  StationConfig cfg;
  cfg.options = o;
  cfg.expect = expect;
  cfg.auto_mode = a.auto_mode;
  cfg.ports = a.ports;
  TV_ASSIGN_OR_RETURN(const auto units, station_->start(std::move(checked.bytes), std::move(checked.model), cfg));
  json list = json::array();
  // Lists just the units started by the first scan. Refused units and later arrivals reach the
  // page through events.
  for (const auto& u : units) {
    list.push_back(json{{"port", u.key.port}, {"serial", u.key.serial}, {"inBootloader", u.in_bootloader}});
  }
  return json{{"units", std::move(list)}};
}

void WindowStation::stop() {
  station_->stop();
}

// With a port, only that unit is cancelled and the run goes on; without one, every running unit is
// cancelled and no new ones start.
void WindowStation::cancel(const std::optional<std::string>& port) {
  if (port) {
    station_->cancel(*port);
  } else {
    station_->cancel_all();
  }
}

json WindowStation::status() const {
  // Counts and unit states are read one after the other, not as one snapshot, so a unit may end
  // between them.
  json j = run_counts(station_->status());
  j["units"] = events_.last_sent();
  return j;
}

bool WindowStation::running() const {
  return station_->status().running;
}

void WindowStation::shutdown() {
  // Cancelling comes first because waiting alone would block until the run stopped by itself,
  // which in auto mode may never happen. With no run going on, both calls return without harm, so
  // this may be repeated.
  station_->cancel_all();
  station_->wait();
}

}  // namespace app_lib
