/*
 * Flashes several controllers in parallel, one thread per unit, and gathers an outcome for each.
 * FleetFlash::run starts the threads; each calls UnitRunner::run, which lets flash_unit restart
 * the unit and write the image, then finds out where the unit ended and judges the report by that
 * place. Events leave through UnitEvents, which adds the unit's key to whatever the session or the
 * runner reports. The threads share the environment, the sink, the file and the model, while each
 * has its own cancel flag and result slot.
 */
#include "lib_desktop/fleet.hpp"

#include <ostream>
#include <thread>
#include <type_traits>

#include "common/messages.hpp"
#include "common/precise_clock.hpp"
#include "lib_desktop/flash_commands.hpp"
#include "lib_desktop/json_flash.hpp"
#include "lib_desktop/usb_commands.hpp"
#include "proto/reset.hpp"
#include "proto/session.hpp"

namespace app_lib {

namespace {

// Tags every event of one unit's job with the unit.
class UnitEvents final : public proto::EventSink {
 public:
  UnitEvents(FleetSink* sink, const UnitKey& key) : sink_(sink), key_(key) {}
  void on_log(const proto::LogEvent& e) override { send(e); }
  void on_progress(const proto::ProgressEvent& e) override { send(e); }
  void on_flags(const proto::Flags& f) override { send(f); }
  void on_step(const proto::StepEvent& e) override { send(e); }
  void state(UnitStep s) { send(s); }

 private:
  void send(const UnitEvent& e) {
    if (!sink_) return;
    // A failure to deliver an event never stops a flash.
    try {
      sink_->on_unit_event(key_, e);
    } catch (...) {
    }
  }
  FleetSink* sink_;
  // A reference, so the key must outlive this object; UnitRunner::run passes the key of its own
  // outcome, which it declares first.
  const UnitKey& key_;
};

// Any step that fails returns its error at once, with no clean-up of the unit here:
// UnitRunner::run looks at the port afterwards in either case.
tv::Result<proto::FlashReport> flash_unit(const UnitRunner& r, UnitEvents& events, const FleetUnit& unit,
                                          std::span<const std::uint8_t> file, const mva::Mva& model,
                                          const proto::FlashOptions& options,
                                          const std::shared_ptr<std::atomic<bool>>& cancel) {
  TV_ASSIGN_OR_RETURN(auto ctx, shared_context(r.env));

  std::optional<usb::UsbDev> boot;
  // A unit already in its bootloader is opened at the bus and address it was selected with.
  // Otherwise the reset yields a new device, whose bus and address replace the old ones.
  if (unit.in_bootloader) {
    boot = usb::UsbDev{};
    boot->bus = unit.bus;
    boot->address = unit.address;
  } else {
    events.state(UnitStep::Resetting);
    auto reset_sent = [&](bool ack) {
      events.on_log({ack ? "info" : "warn", std::string(ack ? tv::msg::kResetAck : tv::msg::kResetNoAck)});
      events.state(UnitStep::Waiting);
    };
    // Only a bootloader in this unit's socket is its own, whichever restarts first.
    TV_ASSIGN_OR_RETURN(boot, bring_to_bootloader(r.env, *ctx, unit.bus, unit.address, unit.key.port, reset_sent));
  }
  // bring_to_bootloader is not given the flag, so a cancel during the restart takes effect here,
  // before the link is opened.
  if (cancel->load()) return tv::err(tv::ErrorKind::Cancelled, std::string(tv::msg::kUploadCancelled));

  events.state(UnitStep::Flashing);
  TV_ASSIGN_OR_RETURN(auto link, usb::Link::open_filtered(*ctx, boot->bus, boot->address, usb::TargetKind::Boot));
  // No spinning at the end of each pause: dozens of units spinning would keep
  // the host busy, and a pause that ends some microseconds late costs a unit
  // about 1 % of its time, not the others'. The low timer slack keeps that small.
  tv::TimerSlackScope slack;
  tv::PreciseSteadyClock precise(tv::Duration(0));
  tv::Clock& pace = tv::pacing_clock(r.env.clock, precise);
  // A stream without a buffer drops whatever is written to it, so parallel jobs do not mix their
  // lines on the error stream.
  std::ostream quiet(nullptr);  // the lines travel as the unit's events
  proto::Session session(cancel, &events, options.dry_run, pace, &quiet);
  if (r.on_cancel_check) session.set_check_observer([&r, &unit] { r.on_cancel_check(unit.key); });
  return proto::flash(session, link, model, file, options);
}

}  // namespace

json encode(const UnitKey& k) {
  json j;
  j["port"] = k.port;
  j["serial"] = k.serial;
  return j;
}

std::vector<FleetUnit> fleet_units(const std::vector<usb::UsbDev>& devices) {
  std::vector<FleetUnit> out;
  for (const auto& d : devices) {
    if (d.port_numbers.empty()) continue;  // a root device: nothing to pair by
    const bool boot = usb::is_boot(d);
    out.push_back(FleetUnit{{usb::port_path(d), boot ? std::string() : d.serial}, d.bus, d.address, boot});
  }
  return out;
}

const char* unit_step_name(UnitStep s) {
  // Indexed by UnitStep's values, in declaration order.
  static constexpr const char* kNames[] = {"resetting", "waiting", "flashing",  "restarting",
                                           "done",      "failed",  "cancelled", "busy"};
  // Busy is 7, the last of the eight names; a value of 8 or more gives an empty string instead of
  // a read past the table.
  const auto i = static_cast<std::size_t>(s);
  return i < std::size(kNames) ? kNames[i] : "";
}

const char* event_name(const UnitEvent& e) {
  struct Name {
    const char* operator()(const proto::LogEvent&) const { return kEventFlashLog; }
    const char* operator()(const proto::ProgressEvent&) const { return kEventFlashProgress; }
    const char* operator()(const proto::Flags&) const { return kEventUploadFlags; }
    const char* operator()(const proto::StepEvent&) const { return kEventFlashStep; }
    const char* operator()(UnitStep) const { return kEventUnitState; }
  };
  // The visitor must accept each alternative of UnitEvent, so a new event type needs its name
  // added above.
  return std::visit(Name{}, e);
}

json encode(const UnitEvent& e) {
  return std::visit(
      [](const auto& v) -> json {
        // UnitStep is written in place because encode(v) could convert it back to a UnitEvent and
        // land in this function again.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, UnitStep>) {
          json p;
          p["state"] = unit_step_name(v);
          return p;
        } else {
          return encode(v);
        }
      },
      e);
}

FleetFlash::FleetFlash(Env& env, std::vector<FleetUnit> units, FleetSink* sink)
    : env_(env), units_(std::move(units)), sink_(sink) {
  // Flag i belongs to unit i. The vector keeps its size from here on, so other threads can reach
  // the flags without a lock. run does not clear them: a cancel that arrives before run still
  // counts.
  for (std::size_t i = 0; i < units_.size(); ++i) cancel_.push_back(std::make_shared<std::atomic<bool>>(false));
}

void FleetFlash::cancel_all() {
  for (auto& c : cancel_) c->store(true);
}

bool FleetFlash::cancel(const std::string& port) {
  bool found = false;
  for (std::size_t i = 0; i < units_.size(); ++i) {
    // The port alone decides, not the serial, and the loop goes on after a match so that every
    // entry with that port is cancelled.
    if (units_[i].key.port == port) {
      cancel_[i]->store(true);
      found = true;
    }
  }
  return found;
}

std::vector<UnitOutcome> FleetFlash::run(std::span<const std::uint8_t> file, const mva::Mva& model,
                                         const proto::FlashOptions& options) {
  // The hook and the wait are copied here, so changing the members once run has started does not
  // affect this run.
  const UnitRunner runner{env_, sink_, on_cancel_check, return_wait};
  // Sized before the first thread starts: each thread writes only its own element and nothing
  // reallocates, so no lock is needed and the order of the units is kept.
  std::vector<UnitOutcome> out(units_.size());
  std::vector<std::thread> threads;
  threads.reserve(units_.size());
  for (std::size_t i = 0; i < units_.size(); ++i)
    threads.emplace_back([&, i] { out[i] = runner.run(units_[i], file, model, options, cancel_[i]); });
  // The threads hold references to locals of this function, so all must be joined before it
  // returns.
  for (auto& t : threads) t.join();
  return out;
}

UnitOutcome UnitRunner::run(const FleetUnit& unit, std::span<const std::uint8_t> file, const mva::Mva& model,
                            const proto::FlashOptions& options,
                            const std::shared_ptr<std::atomic<bool>>& cancel) const {
  const auto start = env.clock.now();
  UnitOutcome o;
  o.key = unit.key;
  UnitEvents events(sink, o.key);
  auto job = flash_unit(*this, events, unit, file, model, options, cancel);
  // Announced only when the job succeeded and the finish frame went out; a failed job goes
  // straight from its last step to the verdict.
  if (job && job->finish_sent) events.state(UnitStep::Restarting);
  // Looked up after a failed job too, so the outcome tells where the unit was left. This has to
  // come before the next line, which moves the job away.
  const UnitPlace ended = place_after_job(env, o.key.port, job, return_wait);
  o.report = judge_ending(std::move(job), ended, options.dry_run);
  o.ended = ended.mode;
  o.serial = ended.serial;
  // Covers the restart, the flash and the wait for the unit's return, not just the writing.
  o.elapsed = env.clock.now() - start;
  // This tests the judged report, not the job's own: a job that succeeded still ends as Failed if
  // its unit did not come back. The final state goes out before on_done, which is the last call
  // for the unit.
  if (o.report) {
    events.state(UnitStep::Done);
  } else {
    events.state(o.report.err().kind == tv::ErrorKind::Cancelled ? UnitStep::Cancelled : UnitStep::Failed);
  }
  if (sink) sink->on_done(o);
  return o;
}

}  // namespace app_lib
