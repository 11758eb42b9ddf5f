/*
 * Keeps the simulated bus's table of devices and the controls around it: plugging, delayed
 * changes, faults, callbacks and counters. A slot stays in order while its device is present;
 * removal takes it out of there but leaves it in by_key, so later lookups and counters still find
 * it. Delayed changes wait in pending until a device list is read. One mutex in Impl guards this
 * state, and objects whose destructors may run foreign code are parked in dropped until it is let
 * go.
 */
#include "sim/bus.hpp"

#include <algorithm>
#include <set>

#include "sim/bus_impl.hpp"

namespace sim {

// Goes round 1 to 127 from next_address, so a device plugged in again normally gets a new address.
// The address of a removed device counts as free, but comes up again only after the counter wraps.
// Returns 0 when present devices hold all 127.
std::uint8_t Bus::Impl::allocate_address() {
  for (int tries = 0; tries < 127; ++tries) {
    std::uint8_t a = next_address;
    next_address = static_cast<std::uint8_t>(next_address >= 127 ? 1 : next_address + 1);
    auto it = by_key.find(key_of(bus_number, a));
    if (it == by_key.end() || !it->second->present) return a;
  }
  return 0;
}

std::vector<std::uint8_t> Bus::Impl::free_port() {
  std::set<std::vector<std::uint8_t>> used;
  // Paths named in pending count as used too, so an automatic choice does not take a port that a
  // delayed device is meant for. With {1} and {2} used and next_port at 1, the result is {3} and
  // the search resumes at 4.
  for (const auto& s : order) used.insert(s->ports);
  for (const auto& a : pending) used.insert(a.ports);
  std::uint8_t p = next_port;
  while (used.count({p})) p = static_cast<std::uint8_t>(p >= 255 ? 1 : p + 1);
  next_port = static_cast<std::uint8_t>(p >= 255 ? 1 : p + 1);
  return {p};
}

DeviceRef Bus::Impl::place(std::uint8_t bus, std::uint8_t address, std::shared_ptr<DeviceModel> model,
                           std::vector<std::uint8_t> ports) {
  auto slot = std::make_shared<Slot>();
  slot->bus = bus;
  slot->address = address;
  // Chosen before any old device at this address is removed, so an automatic port differs from the
  // one the old device sits on.
  slot->ports = ports.empty() ? free_port() : std::move(ports);
  slot->model = std::move(model);
  // A reference into the map: the assignment below replaces the entry. The old slot goes to
  // dropped first, as this may be its last owner and its model must not be destroyed under the
  // lock.
  auto& old = by_key[key_of(bus, address)];
  if (old && old->present) remove(old);
  if (old) dropped.push_back(old);
  old = slot;
  order.push_back(slot);
  return {bus, address};
}

void Bus::Impl::remove(const std::shared_ptr<Slot>& slot) {
  // Open handles share the slot and learn from this flag that the device is gone. by_key still
  // owns the slot, so no model is destroyed here and callers need only the plain lock.
  slot->present = false;
  order.erase(std::remove(order.begin(), order.end(), slot), order.end());
}

void Bus::Impl::run_arrivals(std::chrono::nanoseconds now) {
  // Due entries are taken out first and applied afterwards, since they must run by time and not in
  // the order they were scheduled. Entries with equal times keep their scheduling order.
  std::vector<Arrival> due;
  for (auto it = pending.begin(); it != pending.end();) {
    if (now >= it->at) {
      due.push_back(std::move(*it));
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
  // In the order they fall due, so a unit pulled out and put back comes back.
  std::stable_sort(due.begin(), due.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
  for (auto& a : due) {
    if (!a.leave) {
      // The address is picked on arrival, not when the delay was set, so it follows devices
      // attached in between.
      place(bus_number, allocate_address(), std::move(a.model), std::move(a.ports));
      continue;
    }
    const auto on_port = std::find_if(order.begin(), order.end(), [&](const auto& s) { return s->ports == a.ports; });
    if (on_port != order.end()) remove(*on_port);
  }
}

// Faults belong to the address, not the slot: they can be set before a device is there, and a
// later device at the same address gets them. The copy stays valid after the lock goes.
DeviceFaults Bus::Impl::faults_of(const Slot& s) const {
  auto it = faults.find(key_of(s.bus, s.address));
  return it == faults.end() ? DeviceFaults{} : it->second;
}

// Also returns slots of unplugged devices, so a caller that needs a live one must check present.
std::shared_ptr<Bus::Slot> Bus::Impl::find(DeviceRef where) const {
  auto it = by_key.find(key_of(where.bus, where.address));
  return it == by_key.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------

Bus::Bus(tv::Clock& clock, std::uint8_t bus_number)
    : clock_(clock), bus_number_(bus_number), impl_(std::make_shared<Impl>(clock, bus_number)) {
  // Not counted, so live_contexts() reports just the contexts made by new_context().
  impl_->shared = make_context(impl_, false);
}

Bus::~Bus() {
  // Declared outside the locked block so that the context dies after the lock is released; its
  // destructor takes the same mutex. Moving it out also breaks the cycle in which Impl owns the
  // context and the context owns Impl.
  std::unique_ptr<usb::Context> shared;
  {
    std::lock_guard lock(impl_->mu);
    shared = std::move(impl_->shared);
  }
}

int Bus::shared_context(usb::Context*& out) {
  out = impl_->shared.get();
  return 0;
}

int Bus::new_context(std::unique_ptr<usb::Context>& out) {
  out = make_context(impl_, true);
  return 0;
}

DeviceRef Bus::attach(std::shared_ptr<DeviceModel> model) {
  Locked lock(*impl_);
  return impl_->place(bus_number_, impl_->allocate_address(), std::move(model));
}

DeviceRef Bus::attach_at(std::uint8_t bus, std::uint8_t address, std::shared_ptr<DeviceModel> model) {
  Locked lock(*impl_);
  // Moves the counter past the chosen address: after address 9 the next automatic one is 10. Other
  // bus numbers leave the counter alone.
  if (bus == bus_number_ && address >= impl_->next_address)
    impl_->next_address = static_cast<std::uint8_t>(address >= 127 ? 1 : address + 1);
  return impl_->place(bus, address, std::move(model));
}

void Bus::attach_after(std::chrono::milliseconds delay, std::shared_ptr<DeviceModel> model) {
  const auto at = clock_.now() + delay;
  std::lock_guard lock(impl_->mu);
  impl_->pending.push_back({at, std::move(model), {}});
}

void Bus::attach_on_after(std::vector<std::uint8_t> ports, std::chrono::milliseconds delay,
                          std::shared_ptr<DeviceModel> model) {
  const auto at = clock_.now() + delay;
  std::lock_guard lock(impl_->mu);
  impl_->pending.push_back({at, std::move(model), std::move(ports)});
}

void Bus::unplug_on_after(std::vector<std::uint8_t> ports, std::chrono::milliseconds delay) {
  const auto at = clock_.now() + delay;
  std::lock_guard lock(impl_->mu);
  impl_->pending.push_back({at, nullptr, std::move(ports), true});
}

// Does not apply pending changes, so a device whose delay has passed is found only after a device
// list was read.
std::optional<DeviceRef> Bus::device_on(const std::vector<std::uint8_t>& ports) {
  std::lock_guard lock(impl_->mu);
  for (const auto& s : impl_->order)
    if (s->ports == ports) return DeviceRef{s->bus, s->address};
  return std::nullopt;
}

DeviceRef Bus::attach_on(std::vector<std::uint8_t> ports, std::shared_ptr<DeviceModel> model) {
  Locked lock(*impl_);
  return impl_->place(bus_number_, impl_->allocate_address(), std::move(model), std::move(ports));
}

std::vector<std::uint8_t> Bus::ports_of(DeviceRef where) {
  std::lock_guard lock(impl_->mu);
  auto slot = impl_->find(where);
  return slot ? slot->ports : std::vector<std::uint8_t>{};
}

void Bus::unplug(DeviceRef where) {
  std::lock_guard lock(impl_->mu);
  auto slot = impl_->find(where);
  if (slot && slot->present) impl_->remove(slot);
}

bool Bus::present(DeviceRef where) {
  std::lock_guard lock(impl_->mu);
  auto slot = impl_->find(where);
  return slot && slot->present;
}

std::vector<DeviceRef> Bus::devices() {
  const auto now = clock_.now();
  Locked lock(*impl_);
  // Reading the list is what makes due arrivals and removals happen, here as in get_device_list().
  impl_->run_arrivals(now);
  std::vector<DeviceRef> out;
  for (const auto& s : impl_->order) out.push_back({s->bus, s->address});
  return out;
}

std::shared_ptr<DeviceModel> Bus::model_at(DeviceRef where) {
  std::lock_guard lock(impl_->mu);
  auto slot = impl_->find(where);
  return slot ? slot->model : nullptr;
}

void Bus::set_faults(DeviceRef where, DeviceFaults faults) {
  std::lock_guard lock(impl_->mu);
  const int key = key_of(where.bus, where.address);
  impl_->faults[key] = std::move(faults);
  ++impl_->faults_version;
  auto slot = impl_->find(where);
  // Restarts the count for fail_transfer. After 5 transfers the base is 5, so entry 2 hits the
  // seventh, as 7 - 5 = 2.
  impl_->fault_base[key] = slot ? slot->transfers : 0;
}

void Bus::update_faults(DeviceRef where, const std::function<void(DeviceFaults&)>& change) {
  const int key = key_of(where.bus, where.address);
  // The version covers the whole bus, so a fault change on another device also causes another
  // round. Each round starts from a fresh copy, but `change` may run several times and should have
  // no other lasting effects.
  for (;;) {
    DeviceFaults faults;
    std::uint64_t version = 0;
    {
      std::lock_guard lock(impl_->mu);
      if (auto it = impl_->faults.find(key); it != impl_->faults.end()) faults = it->second;
      version = impl_->faults_version;
    }
    change(faults);
    std::lock_guard lock(impl_->mu);
    if (version != impl_->faults_version) continue;  // changed meanwhile: apply `change` to the news
    impl_->faults[key] = std::move(faults);
    ++impl_->faults_version;
    auto slot = impl_->find(where);
    // The count restarts even if `change` left fail_transfer alone: an entry for transfer 5 then
    // means the fifth from now.
    impl_->fault_base[key] = slot ? slot->transfers : 0;
    return;
  }
}

void Bus::fail_transfer(std::uint64_t k, int code) {
  std::lock_guard lock(impl_->mu);
  // The counter is raised before the lookup, so with 10 transfers done and k = 1 the entry is 11,
  // the next one.
  impl_->global_fail[impl_->transfers + k] = code;
}

void Bus::fail_device_list(int code, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->list_fail_code = code;
  impl_->list_fail_times = code == 0 ? 0 : times;
}

int Bus::add_hook(TransferHook hook) {
  // Shared ownership lets a running transfer keep its copy of the list while the hook is removed.
  // Hooks and observers draw ids from one counter, so an id never names one of each.
  auto shared = std::make_shared<const TransferHook>(std::move(hook));
  std::lock_guard lock(impl_->mu);
  impl_->hooks.emplace_back(impl_->next_id, std::move(shared));
  return impl_->next_id++;
}

int Bus::add_observer(TransferObserver observer) {
  auto shared = std::make_shared<const TransferObserver>(std::move(observer));
  std::lock_guard lock(impl_->mu);
  impl_->observers.emplace_back(impl_->next_id, std::move(shared));
  return impl_->next_id++;
}

namespace {

// Moves the entries with `id` to the dropped list (destroyed after the lock goes).
template <class List>
void drop_id(List& list, int id, std::vector<std::shared_ptr<const void>>& dropped) {
  for (auto it = list.begin(); it != list.end();) {
    if (it->first == id) {
      dropped.push_back(std::move(it->second));
      it = list.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// A transfer that copied the list earlier may still call the hook after this returns.
void Bus::remove_hook(int id) {
  Locked lock(*impl_);
  drop_id(impl_->hooks, id, impl_->dropped);
}

void Bus::remove_observer(int id) {
  Locked lock(*impl_);
  drop_id(impl_->observers, id, impl_->dropped);
}

void Bus::bind_driver(DeviceRef where, int iface, std::string name) {
  std::lock_guard lock(impl_->mu);
  auto slot = impl_->find(where);
  if (!slot) return;
  if (name.empty())
    slot->drivers.erase(iface);
  else
    slot->drivers[iface] = std::move(name);
}

std::string Bus::driver(DeviceRef where, int iface) {
  std::lock_guard lock(impl_->mu);
  auto slot = impl_->find(where);
  if (!slot) return {};
  auto d = slot->drivers.find(iface);
  return d == slot->drivers.end() ? std::string() : d->second;
}

int Bus::open_handles(DeviceRef where) {
  std::lock_guard lock(impl_->mu);
  auto slot = impl_->find(where);
  return slot ? slot->open_handles : 0;
}

int Bus::claimed_interfaces(DeviceRef where) {
  std::lock_guard lock(impl_->mu);
  auto slot = impl_->find(where);
  return slot ? static_cast<int>(slot->claimed_by.size()) : 0;
}

int Bus::open_handles_total() {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  // Walks by_key and not order, so handles left open on an unplugged device still count until
  // another device takes over its address.
  for (const auto& [k, s] : impl_->by_key) n += s->open_handles;
  return n;
}

int Bus::claimed_interfaces_total() {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  for (const auto& [k, s] : impl_->by_key) n += static_cast<int>(s->claimed_by.size());
  return n;
}

int Bus::closed_while_claimed() {
  std::lock_guard lock(impl_->mu);
  return impl_->closed_while_claimed;
}

int Bus::contexts_ended_with_open_handles() {
  std::lock_guard lock(impl_->mu);
  return impl_->ended_with_open;
}

int Bus::live_contexts() {
  std::lock_guard lock(impl_->mu);
  return impl_->live_contexts;
}

// Includes transfers that a fault, a hook or a missing device ended.
std::uint64_t Bus::transfer_count() {
  std::lock_guard lock(impl_->mu);
  return impl_->transfers;
}

std::uint64_t Bus::open_count(DeviceRef where) {
  std::lock_guard lock(impl_->mu);
  auto slot = impl_->find(where);
  return slot ? slot->opens : 0;
}

}  // namespace sim
