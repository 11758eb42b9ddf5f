#include "lib_desktop/fleet.hpp"

#include <ostream>
#include <thread>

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
class UnitEmitter final : public Emitter {
 public:
  UnitEmitter(FleetSink* sink, const UnitKey& key) : sink_(sink), key_(key) {}
  void emit(std::string_view event, const json& payload) override {
    if (sink_) sink_->on_event(key_, event, payload);
  }

 private:
  FleetSink* sink_;
  const UnitKey& key_;
};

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
  static constexpr const char* kNames[] = {"resetting", "waiting", "flashing", "restarting",
                                           "done",      "failed",  "cancelled"};
  const auto i = static_cast<std::size_t>(s);
  return i < std::size(kNames) ? kNames[i] : "";
}

FleetFlash::FleetFlash(Env& env, std::vector<FleetUnit> units, FleetSink* sink)
    : env_(env), units_(std::move(units)), sink_(sink) {
  for (std::size_t i = 0; i < units_.size(); ++i) cancel_.push_back(std::make_shared<std::atomic<bool>>(false));
}

void FleetFlash::cancel_all() {
  for (auto& c : cancel_) c->store(true);
}

bool FleetFlash::cancel(const std::string& port) {
  bool found = false;
  for (std::size_t i = 0; i < units_.size(); ++i) {
    if (units_[i].key.port == port) {
      cancel_[i]->store(true);
      found = true;
    }
  }
  return found;
}

void FleetFlash::state(std::size_t i, UnitStep s) {
  if (!sink_) return;
  json p;
  p["state"] = unit_step_name(s);
  sink_->on_event(units_[i].key, kEventUnitState, p);
}

std::vector<UnitOutcome> FleetFlash::run(std::span<const std::uint8_t> file, const mva::Mva& model,
                                         const proto::FlashOptions& options) {
  std::vector<UnitOutcome> out(units_.size());
  std::vector<std::thread> threads;
  threads.reserve(units_.size());
  for (std::size_t i = 0; i < units_.size(); ++i)
    threads.emplace_back([&, i] { out[i] = run_unit(i, file, model, options); });
  for (auto& t : threads) t.join();
  return out;
}

UnitOutcome FleetFlash::run_unit(std::size_t i, std::span<const std::uint8_t> file, const mva::Mva& model,
                                 const proto::FlashOptions& options) {
  const auto start = env_.clock.now();
  UnitOutcome o;
  o.key = units_[i].key;
  auto job = flash_unit(i, file, model, options);
  if (job && job->finish_sent) state(i, UnitStep::Restarting);
  const UnitPlace ended = place_after_job(env_, o.key.port, job, return_wait);
  o.report = judge_ending(std::move(job), ended, options.dry_run);
  o.ended = ended.mode;
  o.serial = ended.serial;
  o.elapsed = env_.clock.now() - start;
  if (o.report) {
    state(i, UnitStep::Done);
  } else {
    state(i, o.report.err().kind == tv::ErrorKind::Cancelled ? UnitStep::Cancelled : UnitStep::Failed);
  }
  if (sink_) sink_->on_done(o);
  return o;
}

tv::Result<proto::FlashReport> FleetFlash::flash_unit(std::size_t i, std::span<const std::uint8_t> file,
                                                      const mva::Mva& model, const proto::FlashOptions& options) {
  const FleetUnit& unit = units_[i];
  UnitEmitter emitter(sink_, unit.key);
  EmitterSink events(&emitter);
  TV_ASSIGN_OR_RETURN(auto ctx, shared_context(env_));

  std::optional<usb::UsbDev> boot;
  if (unit.in_bootloader) {
    boot = usb::UsbDev{};
    boot->bus = unit.bus;
    boot->address = unit.address;
  } else {
    state(i, UnitStep::Resetting);
    auto reset_sent = [&](bool ack) {
      events.on_log({ack ? "info" : "warn", std::string(ack ? tv::msg::kResetAck : tv::msg::kResetNoAck)});
      state(i, UnitStep::Waiting);
    };
    // Only a bootloader in this unit's socket is its own, whichever restarts first.
    TV_ASSIGN_OR_RETURN(boot, bring_to_bootloader(env_, *ctx, unit.bus, unit.address, unit.key.port, reset_sent));
  }
  if (cancel_[i]->load()) return tv::err(tv::ErrorKind::Cancelled, std::string(tv::msg::kUploadCancelled));

  state(i, UnitStep::Flashing);
  TV_ASSIGN_OR_RETURN(auto link, usb::Link::open_filtered(*ctx, boot->bus, boot->address, usb::TargetKind::Boot));
  // No spinning at the end of each pause: dozens of units spinning would keep
  // the host busy, and a pause that ends some microseconds late costs a unit
  // about 1 % of its time, not the others'. The low timer slack keeps that small.
  tv::TimerSlackScope slack;
  tv::PreciseSteadyClock precise(tv::Duration(0));
  tv::Clock& pace = tv::pacing_clock(env_.clock, precise);
  std::ostream quiet(nullptr);  // the lines travel as the unit's events
  proto::Session session(cancel_[i], &events, options.dry_run, pace, &quiet);
  if (on_cancel_check) session.set_check_observer([this, &unit] { on_cancel_check(unit.key); });
  return proto::flash(session, link, model, file, options);
}

}  // namespace app_lib
