/*
 * Turns the calls that report on each unit into a throttled stream of JSON events. A call takes
 * the one mutex, finds or creates its unit, merges its data into the batch at the tail of that
 * unit's queue, and then sends from the front whatever is due. What has to wait goes out on a
 * later call, on tick(), or from the waker thread. The destructor joins that thread before it
 * drains, so the final events come from a single thread.
 */
#include "lib_desktop/station_events.hpp"

#include <utility>

#include "lib_desktop/json_flash.hpp"

namespace app_lib {

namespace {

std::string index_key(const UnitKey& k) {
  // The NUL keeps the two parts apart: without it, port "1" with serial "23" and port "12" with
  // serial "3" would share one entry.
  return k.port + '\0' + k.serial;
}

// A unit starting over has no progress or flags yet.
bool starts_a_life(const std::string& state) {
  return state == "waiting" || state == "busy" || state == "resetting";
}

}  // namespace

StationEvents::StationEvents(tv::Clock& clock, Emitter* emitter, Waker waker, std::chrono::milliseconds interval)
    : clock_(clock), emitter_(emitter), interval_(interval) {
  if (waker == Waker::Thread) waker_ = std::thread([this] { wake_loop(); });
}

StationEvents::~StationEvents() {
  {
    // The flag changes under the mutex, but the lock must be released before join(): the waker
    // needs it to leave its wait.
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (waker_.joinable()) waker_.join();
  drain();
}

StationEvents::Unit& StationEvents::unit(const UnitKey& key) {
  // The offered index is the slot push_back fills when the key is new. The returned reference
  // points into a vector that a later new unit may reallocate, so use it only while the same lock
  // is held.
  const auto [it, fresh] = index_.try_emplace(index_key(key), units_.size());
  if (fresh) {
    Unit u;
    u.key = key;
    units_.push_back(std::move(u));
  }
  return units_[it->second];
}

StationEvents::Batch& StationEvents::open_batch(Unit& u) {
  // A fresh batch inherits state, progress and flags, so each event describes the unit fully.
  // Steps and log lines start empty, so they are not repeated.
  if (u.queue.empty() || !u.queue.back().batch || u.queue.back().batch->closed) {
    Batch b;
    b.state = u.state;
    b.progress = u.progress;
    b.flags = u.flags;
    Item item;
    item.batch = std::move(b);
    u.queue.push_back(std::move(item));
  }
  return *u.queue.back().batch;
}

void StationEvents::state(const UnitKey& key, const std::string& state) {
  std::lock_guard<std::mutex> lk(mu_);
  Unit& u = unit(key);
  if (starts_a_life(state)) {
    u.progress.reset();
    u.flags.reset();
  }
  // The event that says the old state stays queued: a state is never lost.
  if (state != u.state && !u.queue.empty() && u.queue.back().batch) u.queue.back().batch->closed = true;
  u.state = state;
  open_batch(u);
  send_due(u, clock_.now(), false);
}

void StationEvents::step(const UnitKey& key, const proto::StepEvent& e) {
  std::lock_guard<std::mutex> lk(mu_);
  Unit& u = unit(key);
  open_batch(u).steps.push_back(e);
  send_due(u, clock_.now(), false);
}

void StationEvents::progress(const UnitKey& key, const proto::ProgressEvent& e) {
  std::lock_guard<std::mutex> lk(mu_);
  Unit& u = unit(key);
  u.progress = e;
  // Stored twice: in the unit for later batches to inherit, and over the waiting batch's value. If
  // 10, 11 and 12 arrive while one batch waits, only 12 is sent.
  open_batch(u).progress = e;
  send_due(u, clock_.now(), false);
}

void StationEvents::flags(const UnitKey& key, const proto::Flags& f) {
  std::lock_guard<std::mutex> lk(mu_);
  Unit& u = unit(key);
  u.flags = f;
  open_batch(u).flags = f;
  send_due(u, clock_.now(), false);
}

void StationEvents::log(const UnitKey& key, const proto::LogEvent& e) {
  std::lock_guard<std::mutex> lk(mu_);
  Unit& u = unit(key);
  open_batch(u).log.push_back(e);
  send_due(u, clock_.now(), false);
}

void StationEvents::after(const UnitKey& key, std::string event, json payload) {
  std::lock_guard<std::mutex> lk(mu_);
  Unit& u = unit(key);
  Item item;
  item.event = std::move(event);
  item.payload = std::move(payload);
  // As the new tail, this item makes the next open_batch() start another batch, so later data
  // cannot overtake the event.
  u.queue.push_back(std::move(item));
  send_due(u, clock_.now(), false);
}

void StationEvents::tick() {
  std::lock_guard<std::mutex> lk(mu_);
  const tv::Duration now = clock_.now();
  for (Unit& u : units_) send_due(u, now, false);
}

void StationEvents::drain() {
  std::lock_guard<std::mutex> lk(mu_);
  const tv::Duration now = clock_.now();
  for (Unit& u : units_) send_due(u, now, true);
}

std::vector<json> StationEvents::last_sent() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<json> out;
  for (const Unit& u : units_) {
    if (!u.last.is_null()) out.push_back(u.last);
  }
  return out;
}

void StationEvents::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  units_.clear();
  index_.clear();
}

// Emits under the lock: events of one unit leave in the order they were queued.
void StationEvents::send_due(Unit& u, tv::Duration now, bool all) {
  while (!u.queue.empty()) {
    Item& item = u.queue.front();
    if (item.batch) {
      // Returning here also holds back everything behind this batch. With a 100 ms interval and a
      // send at 0, a batch tried at 40 waits and one tried at 100 goes; a second batch in the same
      // pass sees a gap of 0 and waits again. The emitter runs with mu_ held, so it must not call
      // back into this object.
      if (!all && u.sent_at && now - *u.sent_at < interval_) return;
      u.last = payload(u, *item.batch);
      u.sent_at = now;
      if (emitter_) emitter_->emit(kEventStationUnit, u.last);
    } else if (emitter_ && !item.event.empty()) {
      emitter_->emit(item.event, item.payload);
    }
    u.queue.pop_front();
  }
}

json StationEvents::payload(const Unit& u, const Batch& b) const {
  json p = json::object();
  p["unit"] = encode(u.key);
  p["state"] = b.state;
  p["steps"] = json::array();
  for (const auto& s : b.steps) p["steps"].push_back(encode(s));
  p["progress"] = b.progress ? encode(*b.progress) : json(nullptr);
  p["flags"] = b.flags ? encode(*b.flags) : json(nullptr);
  p["log"] = json::array();
  for (const auto& l : b.log) p["log"].push_back(encode(l));
  return p;
}

void StationEvents::wake_loop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    // Real time only wakes the batcher; what is due is decided on the clock.
    wake_.wait_for(lk, interval_ / 2);
    if (stopping_) return;
    const tv::Duration now = clock_.now();
    for (Unit& u : units_) send_due(u, now, false);
  }
}

}  // namespace app_lib
