// The simulated bus as the usb::Backend seam shows it: contexts, devices and
// handles over the bus's shared state. Each call takes the bus lock only to
// read and update that state; the model, hooks, observers and the clock are
// called after it is let go, so they may wait on threads that use the bus.
#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "common/bytes.hpp"
#include "sim/bus.hpp"
#include "sim/bus_impl.hpp"
#include "sim/descriptors.hpp"

namespace sim {

namespace {

// Bit 7 of bmRequestType gives the direction: 0xA1 is IN, 0x21 is OUT.
bool is_in(const Setup& s) {
  return (s.bm_request_type & 0x80) != 0;
}

// The model's way back to the bus during one control() call. It lives on the caller's stack and
// holds plain references, so a model must not keep it.
class Port final : public BusPort {
 public:
  Port(Bus::Impl& impl, Bus::Slot& slot) : impl_(impl), slot_(slot) {}
  void leave() override {
    std::lock_guard lock(impl_.mu);
    // Only a request: control_transfer() removes the device after the reply is delivered, so the
    // transfer that made it leave still gets its result.
    slot_.leave_requested = true;
  }
  // The device that comes up after a restart does so in the same socket.
  void attach_after(std::chrono::milliseconds delay, std::shared_ptr<DeviceModel> model) override {
    const auto at = impl_.clock.now() + delay;
    std::lock_guard lock(impl_.mu);
    impl_.pending.push_back({at, std::move(model), slot_.ports});
  }

 private:
  Bus::Impl& impl_;
  Bus::Slot& slot_;
};

// One open handle. It shares the slot, so it outlives an unplug and then reports
// LIBUSB_ERROR_NO_DEVICE where presence is checked. Its id marks its claims in the slot's
// claimed_by, which all handles to the device share.
class SimHandle final : public usb::DeviceHandle {
 public:
  // Made under the bus lock.
  SimHandle(std::shared_ptr<Bus::Impl> impl, std::shared_ptr<Bus::Slot> slot, std::shared_ptr<CtxState> ctx)
      : impl_(std::move(impl)), slot_(std::move(slot)), ctx_(std::move(ctx)) {
    // open() already holds the lock that guards this counter; locking again here would deadlock.
    id_ = impl_->next_handle_id++;
  }

  ~SimHandle() override {
    std::lock_guard lock(impl_->mu);
    for (int iface : claimed_) {
      ++impl_->closed_while_claimed;
      auto it = slot_->claimed_by.find(iface);
      if (it != slot_->claimed_by.end() && it->second == id_) slot_->claimed_by.erase(it);
    }
    // Gives back the two counts that open() raised before it made this handle.
    --slot_->open_handles;
    --ctx_->open_handles;
  }

  int get_string_descriptor_ascii(std::uint8_t index, unsigned char* data, int length) override {
    {
      std::lock_guard lock(impl_->mu);
      if (!slot_->present) return LIBUSB_ERROR_NO_DEVICE;
      if (index == 0 || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
      if (int e = impl_->faults_of(*slot_).string_error; e != 0) return e;
    }
    auto raw = string_descriptor_bytes(*slot_->model, index);
    // The first two bytes are the descriptor's length and type, so anything shorter is no
    // descriptor and is reported as a stall.
    if (raw.size() < 2) return LIBUSB_ERROR_PIPE;
    // As libusb does: one character per UTF-16 unit, '?' for anything outside ASCII.
    int n = 0;
    // Starts behind the header and keeps one byte for the terminator: with length 4, "ABCDE"
    // becomes "ABC" and 3 is returned. With length 1 only the terminator is written.
    for (std::size_t i = 2; i + 1 < raw.size() && n < length - 1; i += 2) {
      const std::uint16_t u = tv::le16(raw, i);
      data[n++] = u < 0x80 ? static_cast<unsigned char>(u) : '?';
    }
    data[n] = 0;
    return n;
  }

  int claim_interface(int interface_number) override {
    // Asked of the model before the lock is taken.
    bool exists = false;
    for (const auto& iface : slot_->model->config_descriptor().interfaces)
      if (!iface.alt_settings.empty() && iface.alt_settings.front().interface_number == interface_number) exists = true;
    std::lock_guard lock(impl_->mu);
    if (!slot_->present) return LIBUSB_ERROR_NO_DEVICE;
    if (int e = impl_->faults_of(*slot_).claim_error; e != 0) return e;
    // Claiming again on the same handle succeeds. This must come before the busy test, which would
    // otherwise trip over the handle's own claim.
    if (claimed_.count(interface_number)) return 0;
    if (!exists) return LIBUSB_ERROR_NOT_FOUND;
    if (slot_->claimed_by.count(interface_number)) return LIBUSB_ERROR_BUSY;
    if (auto d = slot_->drivers.find(interface_number); d != slot_->drivers.end()) {
      if (!auto_detach_) return LIBUSB_ERROR_BUSY;
      if (int e = impl_->faults_of(*slot_).detach_error; e != 0) return e;
      // Remembered so that release_interface() can bind the same driver again.
      detached_[interface_number] = d->second;
      slot_->drivers.erase(d);
    }
    slot_->claimed_by[interface_number] = id_;
    claimed_.insert(interface_number);
    return 0;
  }

  int release_interface(int interface_number) override {
    std::lock_guard lock(impl_->mu);
    // Past this test the entry in claimed_by is this handle's own, so it can be erased without
    // comparing ids.
    if (!claimed_.count(interface_number)) return LIBUSB_ERROR_NOT_FOUND;
    claimed_.erase(interface_number);
    slot_->claimed_by.erase(interface_number);
    // libusb binds a driver it detached again when the claim is released.
    if (auto d = detached_.find(interface_number); d != detached_.end()) {
      if (slot_->present) slot_->drivers[interface_number] = d->second;
      detached_.erase(d);
    }
    // libusb forgets the claim even when the device is gone.
    return slot_->present ? 0 : LIBUSB_ERROR_NO_DEVICE;
  }

  int set_auto_detach_kernel_driver(int enable) override {
    std::lock_guard lock(impl_->mu);
    if (int e = impl_->faults_of(*slot_).auto_detach_error; e != 0) return e;
    // Affects later claims only; an injected error leaves the old setting in place.
    auto_detach_ = enable != 0;
    return 0;
  }

  int kernel_driver_active(int interface_number) override {
    std::lock_guard lock(impl_->mu);
    if (!slot_->present) return LIBUSB_ERROR_NO_DEVICE;
    return slot_->drivers.count(interface_number) ? 1 : 0;
  }

  // A missing device is decided first, then an injected fault, then the hooks in order, then the
  // standard descriptors and the model. Whatever answered passes through deliver() before the
  // observers see it.
  int control_transfer(std::uint8_t bm_request_type, std::uint8_t b_request, std::uint16_t w_value,
                       std::uint16_t w_index, unsigned char* data, std::uint16_t w_length,
                       unsigned int timeout_ms) override {
    TransferEvent ev;
    ev.time = impl_->clock.now();
    ev.bus = slot_->bus;
    ev.address = slot_->address;
    ev.setup = Setup{bm_request_type, b_request, w_value, w_index, w_length};
    // The buffer must hold w_length bytes for an OUT transfer; for IN the event's data stays
    // empty.
    if (!is_in(ev.setup) && data != nullptr) ev.out.assign(data, data + w_length);

    // Counted and judged under the lock; everything after runs without it.
    bool present = false;
    int fault = 0;
    DeviceFaults faults;
    std::vector<std::pair<int, std::shared_ptr<const TransferHook>>> hooks;
    {
      std::lock_guard lock(impl_->mu);
      // Raised before the fault lookups, which makes their numbers 1-based, and raised even when
      // the device is gone.
      const std::uint64_t global_index = ++impl_->transfers;
      const std::uint64_t device_index = ++slot_->transfers;
      faults = impl_->faults_of(*slot_);
      if (auto it = impl_->global_fail.find(global_index); it != impl_->global_fail.end()) {
        fault = it->second;
        // A bus-wide fault is used up once its transfer comes, even if the device turns out to be
        // missing.
        impl_->global_fail.erase(it);
      }
      // Without earlier fault settings this yields 0, so the device's own count applies unchanged.
      // If both kinds of fault match, the bus-wide one wins.
      const auto base = impl_->fault_base[key_of(slot_->bus, slot_->address)];
      if (auto it = faults.fail_transfer.find(device_index - base); fault == 0 && it != faults.fail_transfer.end())
        fault = it->second;
      present = slot_->present;
      // A copy, so hooks can be added or removed while this transfer calls them.
      hooks = impl_->hooks;
    }

    Transfer result;
    bool answered = false;
    if (!present) {
      result.status = LIBUSB_ERROR_NO_DEVICE;
      answered = true;
    } else if (fault != 0) {
      // A time-out costs its full wait, as on a real bus.
      if (fault == LIBUSB_ERROR_TIMEOUT) impl_->clock.sleep_for(std::chrono::milliseconds(timeout_ms));
      result.status = fault;
      answered = true;
    }
    if (!answered) {
      for (auto& [id, hook] : hooks) {
        if (auto r = (*hook)(ev)) {
          result = std::move(*r);
          answered = true;
          break;
        }
      }
    }
    // This copy may be the last owner of a hook removed meanwhile; clearing it here destroys that
    // hook with no lock held.
    hooks.clear();
    if (!answered) result = standard_or_model(ev);
    deliver(result, ev.setup, data, faults);

    std::vector<std::pair<int, std::shared_ptr<const TransferObserver>>> observers;
    {
      // Read afresh, so an observer added during the transfer is told of it too.
      std::lock_guard lock(impl_->mu);
      observers = impl_->observers;
    }
    for (auto& [id, obs] : observers) (*obs)(ev, result);
    observers.clear();

    std::lock_guard lock(impl_->mu);
    // Done last, after the observers. Presence is checked again because another thread may have
    // unplugged the device in the meantime.
    if (slot_->leave_requested && slot_->present) impl_->remove(slot_);
    return result.status;
  }

 private:
  Transfer standard_or_model(const TransferEvent& ev) {
    // Standard GET_DESCRIPTOR to the device; the HID report descriptor (interface recipient) goes to the model.
    if (auto answer = standard_descriptor(*slot_->model, ev.setup)) return std::move(*answer);
    Port port(*impl_, *slot_);
    return slot_->model->control(ev.setup, ev.out, port);
  }

  // Cuts the result to what the host asked for (and to a short-transfer fault)
  // and copies an IN reply into the host's buffer.
  static void deliver(Transfer& result, const Setup& setup, unsigned char* data, const DeviceFaults& faults) {
    // A failed transfer leaves the host's buffer untouched.
    if (result.status < 0) {
      result.in.clear();
      return;
    }
    if (is_in(setup)) {
      // The count comes from the data, and the status the model gave is overwritten. A 64-byte
      // reply with w_length 18 and short_in 8 copies 8 bytes and returns 8.
      std::size_t n = std::min<std::size_t>(result.in.size(), setup.w_length);
      if (faults.short_in) n = std::min(n, *faults.short_in);
      result.in.resize(n);
      if (n > 0 && data != nullptr) std::memcpy(data, result.in.data(), n);
      result.status = static_cast<int>(n);
    } else {
      // The cast relies on the negative case having returned above. With short_out 10, a 64-byte
      // report returns 10 although the model has already received all of it.
      std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(result.status), setup.w_length);
      if (faults.short_out) n = std::min(n, *faults.short_out);
      result.status = static_cast<int>(n);
      result.in.clear();
    }
  }

  std::shared_ptr<Bus::Impl> impl_;
  std::shared_ptr<Bus::Slot> slot_;
  std::shared_ptr<CtxState> ctx_;
  std::uint64_t id_ = 0;
  // Interfaces claimed through this handle. It must change together with the slot's claimed_by.
  std::set<int> claimed_;
  bool auto_detach_ = false;
  std::map<int, std::string> detached_;  // drivers this handle detached, by interface
};

class SimDevice final : public usb::Device {
 public:
  SimDevice(std::shared_ptr<Bus::Impl> impl, std::shared_ptr<Bus::Slot> slot, std::shared_ptr<CtxState> ctx)
      : impl_(std::move(impl)), slot_(std::move(slot)), ctx_(std::move(ctx)) {}

  // Has no presence test, so the descriptor of an unplugged device can still be read from an older
  // list; libusb likewise serves it from memory.
  int get_device_descriptor(usb::DeviceDescriptor& out) override {
    {
      std::lock_guard lock(impl_->mu);
      if (int e = impl_->faults_of(*slot_).descriptor_error; e != 0) return e;
    }
    out = slot_->model->device_descriptor();
    return 0;
  }
  int get_active_config_descriptor(usb::ConfigDescriptor& out) override {
    {
      std::lock_guard lock(impl_->mu);
      if (!slot_->present) return LIBUSB_ERROR_NO_DEVICE;
      if (int e = impl_->faults_of(*slot_).config_error; e != 0) return e;
    }
    out = slot_->model->config_descriptor();
    return 0;
  }
  std::uint8_t bus_number() override { return slot_->bus; }
  std::uint8_t device_address() override { return slot_->address; }
  int port_numbers(std::uint8_t* out, int len) override {
    // Checked before copying, so a short buffer is not written to at all. No lock is taken, as
    // place() fills in the path before the slot is shared.
    if (static_cast<int>(slot_->ports.size()) > len) return LIBUSB_ERROR_OVERFLOW;
    std::copy(slot_->ports.begin(), slot_->ports.end(), out);
    return static_cast<int>(slot_->ports.size());
  }
  int open(std::unique_ptr<usb::DeviceHandle>& out) override {
    out.reset();
    std::lock_guard lock(impl_->mu);
    if (!slot_->present) return LIBUSB_ERROR_NO_DEVICE;
    const DeviceFaults f = impl_->faults_of(*slot_);
    if (f.open_error != 0) return f.open_error;
    // Reports success with `out` empty and raises no counts, since no handle will exist to lower
    // them.
    if (f.open_without_handle) return 0;
    ++slot_->open_handles;
    ++slot_->opens;
    ++ctx_->open_handles;
    out = std::make_unique<SimHandle>(impl_, slot_, ctx_);
    return 0;
  }

 private:
  std::shared_ptr<Bus::Impl> impl_;
  std::shared_ptr<Bus::Slot> slot_;
  std::shared_ptr<CtxState> ctx_;
};

class SimContext final : public usb::Context {
 public:
  SimContext(std::shared_ptr<Bus::Impl> impl, bool counted) : impl_(std::move(impl)), counted_(counted) {
    if (counted_) {
      std::lock_guard lock(impl_->mu);
      ++impl_->live_contexts;
    }
  }
  ~SimContext() override {
    std::lock_guard lock(impl_->mu);
    // The count lives in CtxState, which devices and handles share, so a handle closed after its
    // context has ended still has a valid counter to lower.
    if (state_->open_handles > 0) ++impl_->ended_with_open;
    if (counted_) --impl_->live_contexts;
  }

  int get_device_list(std::vector<std::shared_ptr<usb::Device>>& out) override {
    out.clear();
    // Read before locking, because the clock must not be called under the bus lock.
    const auto now = impl_->clock.now();
    Locked lock(*impl_);
    if (impl_->list_fail_code != 0 && impl_->list_fail_times != 0) {
      // A negative count is not lowered, so the failure lasts until it is cleared. A failed read
      // skips the arrivals, and due devices stay pending.
      if (impl_->list_fail_times > 0) --impl_->list_fail_times;
      return impl_->list_fail_code;
    }
    impl_->run_arrivals(now);
    // Each read makes new device objects over the same slots, so state such as claims is common to
    // all of them.
    for (const auto& slot : impl_->order) out.push_back(std::make_shared<SimDevice>(impl_, slot, state_));
    return static_cast<int>(out.size());
  }

 private:
  std::shared_ptr<Bus::Impl> impl_;
  bool counted_;
  std::shared_ptr<CtxState> state_ = std::make_shared<CtxState>();
};

}  // namespace

std::unique_ptr<usb::Context> make_context(std::shared_ptr<Bus::Impl> impl, bool counted) {
  return std::make_unique<SimContext>(std::move(impl), counted);
}

}  // namespace sim
