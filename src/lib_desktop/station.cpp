#include "lib_desktop/station.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/messages.hpp"
#include "lib_desktop/unit_record.hpp"
#include "lib_desktop/usb_commands.hpp"
#include "proto/expect.hpp"

namespace app_lib {

struct Station::Unit {
  FleetUnit unit;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  bool running = false;
  bool claimed = false;
  bool busy = false;   // refused by `claim`: told once, tried again at the next scan
  std::string serial;  // the serial it was last known by, to tell a swapped unit from it
  std::thread thread;
};

Station::Station(Env& env, StationSink& sink, std::function<bool(const std::string&)> claim,
                 std::function<void(const std::string&)> release)
    : env_(env), sink_(sink), claim_(std::move(claim)), release_(std::move(release)) {}

Station::~Station() {
  cancel_all();
  wait();
}

tv::Result<std::vector<FleetUnit>> Station::start(std::vector<std::uint8_t> file, mva::Mva model, StationConfig cfg) {
  {
    std::lock_guard lock(mu_);
    if (run_.running) return tv::err(tv::ErrorKind::Busy, std::string(tv::msg::kStationRunning));
  }
  wait();  // the last run's threads
  {
    std::lock_guard lock(mu_);
    // Another start may have come first meanwhile.
    if (run_.running) return tv::err(tv::ErrorKind::Busy, std::string(tv::msg::kStationRunning));
    run_ = StationRun{};
    run_.running = true;
  }
  // The pinned file, judged before any USB traffic.
  auto judged = [&]() -> tv::Result<std::vector<usb::UsbDev>> {
    TV_TRY(proto::check_expected(model, file, cfg.expect));
    TV_TRY(proto::check_crc(model));
    return list_devices(env_);
  }();
  {
    std::lock_guard told(told_mu_);
    StationRun snapshot;
    {
      std::lock_guard lock(mu_);
      if (!judged) {
        run_.running = false;
        cv_.notify_all();
        return judged.err();
      }
      file_ = std::move(file);
      model_ = std::move(model);
      cfg_ = std::move(cfg);
      units_.clear();
      run_.auto_mode = cfg_.auto_mode;
      stopping_ = false;
      snapshot = run_;
    }
    sink_.on_run(snapshot);
  }
  std::vector<FleetUnit> started = scan(fleet_units(*judged));
  {
    std::lock_guard lock(mu_);
    // Without auto mode nothing but the units found now is ever started.
    if (!cfg_.auto_mode && !stopping_) {
      stopping_ = true;
      run_.reason = kStopFinished;
    }
    if (cfg_.auto_mode) scanner_ = std::thread([this] { scan_loop(); });
  }
  settle();
  return started;
}

void Station::stop(std::string reason) {
  {
    std::lock_guard lock(mu_);
    if (!run_.running || stopping_) return;
    stopping_ = true;
    run_.reason = std::move(reason);
  }
  cv_.notify_all();
  settle();
}

bool Station::cancel(const std::string& port) {
  std::lock_guard lock(mu_);
  auto it = units_.find(port);
  if (it == units_.end() || !it->second->running) return false;
  it->second->cancel->store(true);
  return true;
}

void Station::cancel_all() {
  {
    std::lock_guard lock(mu_);
    for (auto& [port, u] : units_)
      if (u->running) u->cancel->store(true);
    if (run_.running && !stopping_) {
      stopping_ = true;
      run_.reason = kStopCancelled;
    }
  }
  cv_.notify_all();
  settle();
}

void Station::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !run_.running; });
  std::thread scanner = std::move(scanner_);
  std::vector<std::shared_ptr<Unit>> finished = std::move(finished_);
  finished_.clear();
  lock.unlock();
  // The run's last report may still be on its way to the sink.
  { std::lock_guard told(told_mu_); }
  if (scanner.joinable()) scanner.join();
  for (auto& u : finished)
    if (u->thread.joinable()) u->thread.join();
}

StationRun Station::status() const {
  std::lock_guard lock(mu_);
  return run_;
}

// Ends the run once it is stopping and no unit runs; tells the sink.
void Station::settle() {
  std::lock_guard told(told_mu_);
  StationRun snapshot;
  {
    std::lock_guard lock(mu_);
    if (!run_.running || !stopping_ || run_.active > 0) return;
    run_.running = false;
    snapshot = run_;
  }
  cv_.notify_all();
  sink_.on_run(snapshot);
}

void Station::scan_loop() {
  for (;;) {
    bool idle = false;
    {
      std::unique_lock lock(mu_);
      if (stopping_) return;
      idle = run_.active == 0;
      // While units run, their own waits move the clock: the scanner's would
      // only stretch them on a virtual clock. It looks again after a poll
      // period, or at once when the run stops.
      if (!idle) cv_.wait_for(lock, cfg_.poll, [this] { return stopping_; });
    }
    if (idle) env_.clock.sleep_for(cfg_.poll);
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    auto list = list_devices(env_);
    // A bus that cannot be read now may be readable at the next look.
    if (list) scan(fleet_units(*list));
  }
}

std::vector<FleetUnit> Station::scan(const std::vector<FleetUnit>& found) {
  std::vector<FleetUnit> candidates;
  {
    std::lock_guard lock(mu_);
    // A unit that has ended and is no longer on its port has left the bus: its
    // port is free for the next unit.
    for (auto it = units_.begin(); it != units_.end();) {
      const bool present =
          std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.key.port == it->first; });
      it = !present && !it->second->running ? units_.erase(it) : std::next(it);
    }
    std::size_t room = SIZE_MAX;
    if (cfg_.count) room = *cfg_.count > run_.total + run_.active ? *cfg_.count - run_.total - run_.active : 0;
    for (const auto& f : found) {
      if (stopping_ || candidates.size() >= room) break;
      if (cfg_.ports && std::find(cfg_.ports->begin(), cfg_.ports->end(), f.key.port) == cfg_.ports->end()) continue;
      if (auto it = units_.find(f.key.port); it != units_.end()) {
        const Unit& known = *it->second;
        if (known.running) continue;
        // Another serial on the port: the unit was swapped between two looks.
        const bool swapped = !known.serial.empty() && !f.key.serial.empty() && known.serial != f.key.serial;
        if (!known.busy && !swapped) continue;
      }
      candidates.push_back(f);
    }
  }
  // Asked without the station's lock: whoever answers may call into the station.
  std::vector<bool> granted;
  granted.reserve(candidates.size());
  for (const auto& f : candidates) granted.push_back(!claim_ || claim_(f.key.port));

  std::vector<FleetUnit> started;
  std::vector<UnitKey> busy;
  std::vector<std::string> give_back;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const FleetUnit& f = candidates[i];
      auto& slot = units_[f.key.port];
      if (!granted[i]) {
        // Told once, however many scans find it still held.
        if (!slot || !slot->busy) busy.push_back(f.key);
        slot = std::make_shared<Unit>();
        slot->unit = f;
        slot->serial = f.key.serial;
        slot->busy = true;
        continue;
      }
      const bool full = cfg_.count && run_.total + run_.active >= *cfg_.count;
      if (stopping_ || full || (slot && slot->running)) {
        if (release_) give_back.push_back(f.key.port);
        continue;
      }
      slot = std::make_shared<Unit>();
      slot->unit = f;
      slot->serial = f.key.serial;
      slot->claimed = static_cast<bool>(claim_);
      slot->running = true;
      ++run_.active;
      started.push_back(f);
      // Made under the lock, so whoever joins it finds it joinable.
      slot->thread = std::thread([this, u = slot] { unit_thread(u); });
    }
  }
  for (const auto& key : busy) sink_.on_unit_event(key, UnitStep::Busy);
  for (const auto& port : give_back) release_(port);
  reap();
  return started;
}

void Station::unit_thread(const std::shared_ptr<Unit>& u) {
  const UnitRunner runner{env_, &sink_, on_cancel_check, return_wait};
  const UnitOutcome o = runner.run(u->unit, file_, *model_, cfg_.options, u->cancel);
  if (u->claimed && release_) release_(u->unit.key.port);
  {
    std::lock_guard told(told_mu_);
    StationRun snapshot;
    {
      std::lock_guard lock(mu_);
      u->running = false;
      if (!o.serial.empty()) u->serial = o.serial;
      --run_.active;
      ++run_.total;
      ++(unit_passed(o) ? run_.passed : run_.failed);
      if (cfg_.count && run_.total >= *cfg_.count && !stopping_) {
        stopping_ = true;
        run_.reason = kStopCount;
      }
      finished_.push_back(u);
      snapshot = run_;
    }
    sink_.on_run(snapshot);
  }
  settle();
}

// Joins the threads of units that have ended, so a long shift keeps no dead threads.
void Station::reap() {
  std::vector<std::shared_ptr<Unit>> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (auto& u : done)
    if (u->thread.joinable()) u->thread.join();
}

}  // namespace app_lib
