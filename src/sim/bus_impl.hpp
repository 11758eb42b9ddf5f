#pragma once
// The simulated bus's shared state, for bus.cpp (the bus API) and
// bus_backend.cpp (its contexts, devices and handles). Everything here is
// guarded by `mu`, which is only ever held around this state: models, hooks,
// observers and the clock are called with it let go.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim/bus.hpp"

namespace sim {

inline int key_of(std::uint8_t bus, std::uint8_t address) {
  return (bus << 8) | address;
}

struct Bus::Slot {
  // Fixed once the slot is placed; read without the lock.
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::vector<std::uint8_t> ports;
  std::shared_ptr<DeviceModel> model;
  // Guarded by Impl::mu.
  bool present = true;
  bool leave_requested = false;
  int open_handles = 0;
  std::map<int, std::uint64_t> claimed_by;  // interface -> handle id
  std::map<int, std::string> drivers;       // interface -> kernel driver bound to it
  std::uint64_t transfers = 0;
  std::uint64_t opens = 0;
};

// Per context: its handles still open.
struct CtxState {
  int open_handles = 0;
};

struct Bus::Impl {
  explicit Impl(tv::Clock& c, std::uint8_t bus_no) : clock(c), bus_number(bus_no) {}

  tv::Clock& clock;
  std::uint8_t bus_number;
  std::mutex mu;
  std::vector<std::shared_ptr<Slot>> order;     // present devices in attach order
  std::map<int, std::shared_ptr<Slot>> by_key;  // latest slot at each place, present or not
  std::map<int, DeviceFaults> faults;
  std::uint64_t faults_version = 0;  // bumped on every change of `faults`
  std::map<int, std::uint64_t> fault_base;
  std::map<std::uint64_t, int> global_fail;
  int list_fail_code = 0;
  int list_fail_times = 0;
  struct Arrival {
    std::chrono::nanoseconds at{0};
    std::shared_ptr<DeviceModel> model;
    std::vector<std::uint8_t> ports;  // empty: a free port
    bool leave = false;               // a removal: whatever sits on `ports` goes
  };
  std::vector<Arrival> pending;
  // Shared, so a transfer takes a snapshot without copying the callables.
  std::vector<std::pair<int, std::shared_ptr<const TransferHook>>> hooks;
  std::vector<std::pair<int, std::shared_ptr<const TransferObserver>>> observers;
  int next_id = 1;
  std::uint8_t next_address = 1;
  std::uint8_t next_port = 1;
  std::uint64_t transfers = 0;
  std::uint64_t next_handle_id = 1;
  int closed_while_claimed = 0;
  int ended_with_open = 0;
  int live_contexts = 0;
  std::unique_ptr<usb::Context> shared;
  // What the locked code let go of (replaced slots with their models, removed
  // hooks): destroyed by Locked once the lock is released.
  std::vector<std::shared_ptr<const void>> dropped;

  std::uint8_t allocate_address();
  // Each device without a port of its own gets a root port not used so far.
  std::vector<std::uint8_t> free_port();
  DeviceRef place(std::uint8_t bus, std::uint8_t address, std::shared_ptr<DeviceModel> model,
                  std::vector<std::uint8_t> ports = {});
  void remove(const std::shared_ptr<Slot>& slot);
  // Places the arrivals due at `now`.
  void run_arrivals(std::chrono::nanoseconds now);
  DeviceFaults faults_of(const Slot& s) const;
  std::shared_ptr<Slot> find(DeviceRef where) const;
};

// The bus lock for code that may drop slots or callbacks: what it drops is
// destroyed after the lock is released, so no model's or callback's destructor
// runs under it.
class Locked {
 public:
  explicit Locked(Bus::Impl& impl) : impl_(impl), lock_(impl.mu) {}
  ~Locked() {
    std::vector<std::shared_ptr<const void>> dropped = std::move(impl_.dropped);
    impl_.dropped.clear();
    lock_.unlock();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Bus::Impl& impl_;
  std::unique_lock<std::mutex> lock_;
};

// A context of the bus; the shared one is not counted among live contexts.
std::unique_ptr<usb::Context> make_context(std::shared_ptr<Bus::Impl> impl, bool counted);

}  // namespace sim
