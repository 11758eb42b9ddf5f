#include "sim/bus.hpp"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace sim {

namespace {

int key_of(std::uint8_t bus, std::uint8_t address) {
  return (bus << 8) | address;
}

bool is_in(const Setup& s) {
  return (s.bm_request_type & 0x80) != 0;
}

void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x & 0xFF));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}

// UTF-8 text to UTF-16 code units; malformed bytes become U+FFFD.
std::vector<std::uint16_t> utf16(const std::string& s) {
  std::vector<std::uint16_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
    } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> device_descriptor_bytes(const usb::DeviceDescriptor& d) {
  // Built as a fixed array: GCC 12 at -O3 misreads a chain of vector inserts here.
  const auto lo = [](std::uint16_t x) { return static_cast<std::uint8_t>(x & 0xFF); };
  const auto hi = [](std::uint16_t x) { return static_cast<std::uint8_t>(x >> 8); };
  const std::uint8_t raw[18] = {18,
                                LIBUSB_DT_DEVICE,
                                0x00,
                                0x02,
                                0,
                                0,
                                0,
                                64,
                                lo(d.vendor_id),
                                hi(d.vendor_id),
                                lo(d.product_id),
                                hi(d.product_id),
                                0x00,
                                0x01,
                                d.i_manufacturer,
                                d.i_product,
                                d.i_serial,
                                1};
  return std::vector<std::uint8_t>(std::begin(raw), std::end(raw));
}

std::vector<std::uint8_t> config_descriptor_bytes(const usb::ConfigDescriptor& c) {
  std::vector<std::uint8_t> body;
  std::uint8_t num_interfaces = 0;
  for (const auto& iface : c.interfaces) {
    if (iface.alt_settings.empty()) break;
    ++num_interfaces;
    std::uint8_t alt_no = 0;
    for (const auto& alt : iface.alt_settings) {
      body.insert(body.end(),
                  {9, LIBUSB_DT_INTERFACE, iface.alt_settings.front().interface_number, alt_no++, alt.num_endpoints,
                   alt.interface_class, alt.interface_subclass, alt.interface_protocol, 0});
      for (std::uint8_t e = 0; e < alt.num_endpoints; ++e) {
        body.insert(body.end(), {7, LIBUSB_DT_ENDPOINT, static_cast<std::uint8_t>(0x81 + e), 3});
        put16(body, 64);
        body.push_back(1);
      }
    }
  }
  const auto total = static_cast<std::uint16_t>(9 + body.size());
  const std::uint8_t head[9] = {9,
                                LIBUSB_DT_CONFIG,
                                static_cast<std::uint8_t>(total & 0xFF),
                                static_cast<std::uint8_t>(total >> 8),
                                num_interfaces,
                                1,
                                0,
                                0x80,
                                50};
  std::vector<std::uint8_t> v(9 + body.size());
  std::copy(std::begin(head), std::end(head), v.begin());
  std::copy(body.begin(), body.end(), v.begin() + 9);
  return v;
}

std::vector<std::uint8_t> string_descriptor_bytes(const DeviceModel& model, std::uint8_t index) {
  if (index == 0) return {4, LIBUSB_DT_STRING, 0x09, 0x04};
  const std::string text = model.string_descriptor(index);
  if (text.empty()) return {};
  auto units = utf16(text);
  if (units.size() > 126) units.resize(126);
  std::vector<std::uint8_t> v{static_cast<std::uint8_t>(2 + 2 * units.size()), LIBUSB_DT_STRING};
  for (auto u : units) put16(v, u);
  return v;
}

// ---------------------------------------------------------------------------

struct Bus::Slot {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::vector<std::uint8_t> ports;
  std::shared_ptr<DeviceModel> model;
  bool present = true;
  bool leave_requested = false;
  int open_handles = 0;
  std::map<int, std::uint64_t> claimed_by;  // interface -> handle id
  std::map<int, std::string> drivers;       // interface -> kernel driver bound to it
  std::uint64_t transfers = 0;
  std::uint64_t opens = 0;
};

namespace {

struct CtxState {
  int open_handles = 0;
};

}  // namespace

struct Bus::Impl {
  explicit Impl(tv::Clock& c, std::uint8_t bus_no) : clock(c), bus_number(bus_no) {}

  tv::Clock& clock;
  std::uint8_t bus_number;
  std::recursive_mutex mu;
  std::vector<std::shared_ptr<Slot>> order;     // present devices in attach order
  std::map<int, std::shared_ptr<Slot>> by_key;  // latest slot at each place, present or not
  std::map<int, DeviceFaults> faults;
  std::map<int, std::uint64_t> fault_base;
  std::map<std::uint64_t, int> global_fail;
  int list_fail_code = 0;
  int list_fail_times = 0;
  struct Arrival {
    std::chrono::nanoseconds at{0};
    std::shared_ptr<DeviceModel> model;
    std::vector<std::uint8_t> ports;  // empty: a free port
  };
  std::vector<Arrival> pending;
  std::vector<std::pair<int, TransferHook>> hooks;
  std::vector<std::pair<int, TransferObserver>> observers;
  int next_id = 1;
  std::uint8_t next_address = 1;
  std::uint8_t next_port = 1;
  std::uint64_t transfers = 0;
  std::uint64_t next_handle_id = 1;
  int closed_while_claimed = 0;
  int ended_with_open = 0;
  int live_contexts = 0;
  std::unique_ptr<usb::Context> shared;

  std::uint8_t allocate_address() {
    for (int tries = 0; tries < 127; ++tries) {
      std::uint8_t a = next_address;
      next_address = static_cast<std::uint8_t>(next_address >= 127 ? 1 : next_address + 1);
      auto it = by_key.find(key_of(bus_number, a));
      if (it == by_key.end() || !it->second->present) return a;
    }
    return 0;
  }

  // Each device without a port of its own gets a root port not used so far.
  std::vector<std::uint8_t> free_port() {
    std::set<std::vector<std::uint8_t>> used;
    for (const auto& s : order) used.insert(s->ports);
    for (const auto& a : pending) used.insert(a.ports);
    std::uint8_t p = next_port;
    while (used.count({p})) p = static_cast<std::uint8_t>(p >= 255 ? 1 : p + 1);
    next_port = static_cast<std::uint8_t>(p >= 255 ? 1 : p + 1);
    return {p};
  }

  DeviceRef place(std::uint8_t bus, std::uint8_t address, std::shared_ptr<DeviceModel> model,
                  std::vector<std::uint8_t> ports = {}) {
    auto slot = std::make_shared<Slot>();
    slot->bus = bus;
    slot->address = address;
    slot->ports = ports.empty() ? free_port() : std::move(ports);
    slot->model = std::move(model);
    auto& old = by_key[key_of(bus, address)];
    if (old && old->present) remove(old);
    old = slot;
    order.push_back(slot);
    return {bus, address};
  }

  void remove(const std::shared_ptr<Slot>& slot) {
    slot->present = false;
    order.erase(std::remove(order.begin(), order.end(), slot), order.end());
  }

  void run_arrivals() {
    const auto now = clock.now();
    std::vector<Arrival> due;
    for (auto it = pending.begin(); it != pending.end();) {
      if (now >= it->at) {
        due.push_back(std::move(*it));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& a : due) place(bus_number, allocate_address(), std::move(a.model), std::move(a.ports));
  }

  DeviceFaults faults_of(const Slot& s) {
    auto it = faults.find(key_of(s.bus, s.address));
    return it == faults.end() ? DeviceFaults{} : it->second;
  }
};

namespace {

class Port final : public BusPort {
 public:
  Port(Bus::Impl& impl, Bus::Slot& slot) : impl_(impl), slot_(slot) {}
  void leave() override { slot_.leave_requested = true; }
  // The device that comes up after a restart does so in the same socket.
  void attach_after(std::chrono::milliseconds delay, std::shared_ptr<DeviceModel> model) override {
    impl_.pending.push_back({impl_.clock.now() + delay, std::move(model), slot_.ports});
  }

 private:
  Bus::Impl& impl_;
  Bus::Slot& slot_;
};

class SimHandle final : public usb::DeviceHandle {
 public:
  SimHandle(std::shared_ptr<Bus::Impl> impl, std::shared_ptr<Bus::Slot> slot, std::shared_ptr<CtxState> ctx)
      : impl_(std::move(impl)), slot_(std::move(slot)), ctx_(std::move(ctx)) {
    id_ = impl_->next_handle_id++;
  }

  ~SimHandle() override {
    std::lock_guard lock(impl_->mu);
    for (int iface : claimed_) {
      ++impl_->closed_while_claimed;
      auto it = slot_->claimed_by.find(iface);
      if (it != slot_->claimed_by.end() && it->second == id_) slot_->claimed_by.erase(it);
    }
    --slot_->open_handles;
    --ctx_->open_handles;
  }

  int get_string_descriptor_ascii(std::uint8_t index, unsigned char* data, int length) override {
    std::lock_guard lock(impl_->mu);
    if (!slot_->present) return LIBUSB_ERROR_NO_DEVICE;
    if (index == 0 || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    if (int e = impl_->faults_of(*slot_).string_error; e != 0) return e;
    auto raw = string_descriptor_bytes(*slot_->model, index);
    if (raw.size() < 2) return LIBUSB_ERROR_PIPE;
    // As libusb does: one character per UTF-16 unit, '?' for anything outside ASCII.
    int n = 0;
    for (std::size_t i = 2; i + 1 < raw.size() && n < length - 1; i += 2) {
      std::uint16_t u = static_cast<std::uint16_t>(raw[i] | (raw[i + 1] << 8));
      data[n++] = u < 0x80 ? static_cast<unsigned char>(u) : '?';
    }
    data[n] = 0;
    return n;
  }

  int claim_interface(int interface_number) override {
    std::lock_guard lock(impl_->mu);
    if (!slot_->present) return LIBUSB_ERROR_NO_DEVICE;
    if (int e = impl_->faults_of(*slot_).claim_error; e != 0) return e;
    if (claimed_.count(interface_number)) return 0;
    bool exists = false;
    for (const auto& iface : slot_->model->config_descriptor().interfaces)
      if (!iface.alt_settings.empty() && iface.alt_settings.front().interface_number == interface_number) exists = true;
    if (!exists) return LIBUSB_ERROR_NOT_FOUND;
    if (slot_->claimed_by.count(interface_number)) return LIBUSB_ERROR_BUSY;
    if (auto d = slot_->drivers.find(interface_number); d != slot_->drivers.end()) {
      if (!auto_detach_) return LIBUSB_ERROR_BUSY;
      if (int e = impl_->faults_of(*slot_).detach_error; e != 0) return e;
      detached_[interface_number] = d->second;
      slot_->drivers.erase(d);
    }
    slot_->claimed_by[interface_number] = id_;
    claimed_.insert(interface_number);
    return 0;
  }

  int release_interface(int interface_number) override {
    std::lock_guard lock(impl_->mu);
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
    auto_detach_ = enable != 0;
    return 0;
  }

  int kernel_driver_active(int interface_number) override {
    std::lock_guard lock(impl_->mu);
    if (!slot_->present) return LIBUSB_ERROR_NO_DEVICE;
    return slot_->drivers.count(interface_number) ? 1 : 0;
  }

  int control_transfer(std::uint8_t bm_request_type, std::uint8_t b_request, std::uint16_t w_value,
                       std::uint16_t w_index, unsigned char* data, std::uint16_t w_length,
                       unsigned int timeout_ms) override {
    std::unique_lock lock(impl_->mu);
    TransferEvent ev;
    ev.time = impl_->clock.now();
    ev.bus = slot_->bus;
    ev.address = slot_->address;
    ev.setup = Setup{bm_request_type, b_request, w_value, w_index, w_length};
    if (!is_in(ev.setup) && data != nullptr) ev.out.assign(data, data + w_length);

    const std::uint64_t global_index = ++impl_->transfers;
    const std::uint64_t device_index = ++slot_->transfers;
    const DeviceFaults faults = impl_->faults_of(*slot_);

    Transfer result;
    int fault = 0;
    if (auto it = impl_->global_fail.find(global_index); it != impl_->global_fail.end()) {
      fault = it->second;
      impl_->global_fail.erase(it);
    }
    const auto base = impl_->fault_base[key_of(slot_->bus, slot_->address)];
    if (auto it = faults.fail_transfer.find(device_index - base); fault == 0 && it != faults.fail_transfer.end())
      fault = it->second;

    bool answered = false;
    if (!slot_->present) {
      result.status = LIBUSB_ERROR_NO_DEVICE;
      answered = true;
    } else if (fault != 0) {
      // A time-out costs its full wait, as on a real bus.
      // The lock is let go meanwhile: other devices on the bus keep working.
      if (fault == LIBUSB_ERROR_TIMEOUT) {
        lock.unlock();
        impl_->clock.sleep_for(std::chrono::milliseconds(timeout_ms));
        lock.lock();
      }
      result.status = fault;
      answered = true;
    }
    if (!answered) {
      auto hooks = impl_->hooks;
      for (auto& [id, hook] : hooks) {
        if (auto r = hook(ev)) {
          result = std::move(*r);
          answered = true;
          break;
        }
      }
    }
    if (!answered) result = standard_or_model(ev);

    if (result.status >= 0) {
      if (is_in(ev.setup)) {
        std::size_t n = std::min<std::size_t>(result.in.size(), w_length);
        if (faults.short_in) n = std::min(n, *faults.short_in);
        result.in.resize(n);
        if (n > 0 && data != nullptr) std::memcpy(data, result.in.data(), n);
        result.status = static_cast<int>(n);
      } else {
        std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(result.status), w_length);
        if (faults.short_out) n = std::min(n, *faults.short_out);
        result.status = static_cast<int>(n);
        result.in.clear();
      }
    } else {
      result.in.clear();
    }

    auto observers = impl_->observers;
    for (auto& [id, obs] : observers) obs(ev, result);

    if (slot_->leave_requested && slot_->present) impl_->remove(slot_);
    return result.status;
  }

 private:
  Transfer standard_or_model(const TransferEvent& ev) {
    const Setup& s = ev.setup;
    // Standard GET_DESCRIPTOR to the device; the HID report descriptor (interface recipient) goes to the model.
    if (s.bm_request_type == 0x80 && s.b_request == LIBUSB_REQUEST_GET_DESCRIPTOR) {
      const auto type = static_cast<std::uint8_t>(s.w_value >> 8);
      const auto index = static_cast<std::uint8_t>(s.w_value & 0xFF);
      std::vector<std::uint8_t> bytes;
      if (type == LIBUSB_DT_DEVICE) bytes = device_descriptor_bytes(slot_->model->device_descriptor());
      if (type == LIBUSB_DT_CONFIG && index == 0) bytes = config_descriptor_bytes(slot_->model->config_descriptor());
      if (type == LIBUSB_DT_STRING) bytes = string_descriptor_bytes(*slot_->model, index);
      if (bytes.empty()) return Transfer{LIBUSB_ERROR_PIPE, {}};
      return Transfer{static_cast<int>(bytes.size()), std::move(bytes)};
    }
    Port port(*impl_, *slot_);
    return slot_->model->control(s, ev.out, port);
  }

  std::shared_ptr<Bus::Impl> impl_;
  std::shared_ptr<Bus::Slot> slot_;
  std::shared_ptr<CtxState> ctx_;
  std::uint64_t id_ = 0;
  std::set<int> claimed_;
  bool auto_detach_ = false;
  std::map<int, std::string> detached_;  // drivers this handle detached, by interface
};

class SimDevice final : public usb::Device {
 public:
  SimDevice(std::shared_ptr<Bus::Impl> impl, std::shared_ptr<Bus::Slot> slot, std::shared_ptr<CtxState> ctx)
      : impl_(std::move(impl)), slot_(std::move(slot)), ctx_(std::move(ctx)) {}

  int get_device_descriptor(usb::DeviceDescriptor& out) override {
    std::lock_guard lock(impl_->mu);
    if (int e = impl_->faults_of(*slot_).descriptor_error; e != 0) return e;
    out = slot_->model->device_descriptor();
    return 0;
  }
  int get_active_config_descriptor(usb::ConfigDescriptor& out) override {
    std::lock_guard lock(impl_->mu);
    if (!slot_->present) return LIBUSB_ERROR_NO_DEVICE;
    if (int e = impl_->faults_of(*slot_).config_error; e != 0) return e;
    out = slot_->model->config_descriptor();
    return 0;
  }
  std::uint8_t bus_number() override { return slot_->bus; }
  std::uint8_t device_address() override { return slot_->address; }
  int port_numbers(std::uint8_t* out, int len) override {
    if (static_cast<int>(slot_->ports.size()) > len) return LIBUSB_ERROR_OVERFLOW;
    std::copy(slot_->ports.begin(), slot_->ports.end(), out);
    return static_cast<int>(slot_->ports.size());
  }
  int open(std::unique_ptr<usb::DeviceHandle>& out) override {
    std::lock_guard lock(impl_->mu);
    out.reset();
    if (!slot_->present) return LIBUSB_ERROR_NO_DEVICE;
    const DeviceFaults f = impl_->faults_of(*slot_);
    if (f.open_error != 0) return f.open_error;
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
    if (state_->open_handles > 0) ++impl_->ended_with_open;
    if (counted_) --impl_->live_contexts;
  }

  int get_device_list(std::vector<std::shared_ptr<usb::Device>>& out) override {
    std::lock_guard lock(impl_->mu);
    out.clear();
    if (impl_->list_fail_code != 0 && impl_->list_fail_times != 0) {
      if (impl_->list_fail_times > 0) --impl_->list_fail_times;
      return impl_->list_fail_code;
    }
    impl_->run_arrivals();
    for (const auto& slot : impl_->order) out.push_back(std::make_shared<SimDevice>(impl_, slot, state_));
    return static_cast<int>(out.size());
  }

 private:
  std::shared_ptr<Bus::Impl> impl_;
  bool counted_;
  std::shared_ptr<CtxState> state_ = std::make_shared<CtxState>();
};

}  // namespace

// ---------------------------------------------------------------------------

Bus::Bus(tv::Clock& clock, std::uint8_t bus_number)
    : clock_(clock), bus_number_(bus_number), impl_(std::make_shared<Impl>(clock, bus_number)) {
  impl_->shared = std::make_unique<SimContext>(impl_, false);
}

Bus::~Bus() {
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
  out = std::make_unique<SimContext>(impl_, true);
  return 0;
}

DeviceRef Bus::attach(std::shared_ptr<DeviceModel> model) {
  std::lock_guard lock(impl_->mu);
  return impl_->place(bus_number_, impl_->allocate_address(), std::move(model));
}

DeviceRef Bus::attach_at(std::uint8_t bus, std::uint8_t address, std::shared_ptr<DeviceModel> model) {
  std::lock_guard lock(impl_->mu);
  if (bus == bus_number_ && address >= impl_->next_address)
    impl_->next_address = static_cast<std::uint8_t>(address >= 127 ? 1 : address + 1);
  return impl_->place(bus, address, std::move(model));
}

void Bus::attach_after(std::chrono::milliseconds delay, std::shared_ptr<DeviceModel> model) {
  std::lock_guard lock(impl_->mu);
  impl_->pending.push_back({clock_.now() + delay, std::move(model), {}});
}

DeviceRef Bus::attach_on(std::vector<std::uint8_t> ports, std::shared_ptr<DeviceModel> model) {
  std::lock_guard lock(impl_->mu);
  return impl_->place(bus_number_, impl_->allocate_address(), std::move(model), std::move(ports));
}

std::vector<std::uint8_t> Bus::ports_of(DeviceRef where) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->by_key.find(key_of(where.bus, where.address));
  return it == impl_->by_key.end() ? std::vector<std::uint8_t>{} : it->second->ports;
}

void Bus::unplug(DeviceRef where) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->by_key.find(key_of(where.bus, where.address));
  if (it != impl_->by_key.end() && it->second->present) impl_->remove(it->second);
}

bool Bus::present(DeviceRef where) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->by_key.find(key_of(where.bus, where.address));
  return it != impl_->by_key.end() && it->second->present;
}

std::vector<DeviceRef> Bus::devices() {
  std::lock_guard lock(impl_->mu);
  impl_->run_arrivals();
  std::vector<DeviceRef> out;
  for (const auto& s : impl_->order) out.push_back({s->bus, s->address});
  return out;
}

std::shared_ptr<DeviceModel> Bus::model_at(DeviceRef where) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->by_key.find(key_of(where.bus, where.address));
  return it == impl_->by_key.end() ? nullptr : it->second->model;
}

void Bus::set_faults(DeviceRef where, DeviceFaults faults) {
  update_faults(where, [&](DeviceFaults& f) { f = std::move(faults); });
}

void Bus::update_faults(DeviceRef where, const std::function<void(DeviceFaults&)>& change) {
  std::lock_guard lock(impl_->mu);
  const int key = key_of(where.bus, where.address);
  change(impl_->faults[key]);
  auto it = impl_->by_key.find(key);
  impl_->fault_base[key] = it == impl_->by_key.end() ? 0 : it->second->transfers;
}

void Bus::fail_transfer(std::uint64_t k, int code) {
  std::lock_guard lock(impl_->mu);
  impl_->global_fail[impl_->transfers + k] = code;
}

void Bus::fail_device_list(int code, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->list_fail_code = code;
  impl_->list_fail_times = code == 0 ? 0 : times;
}

int Bus::add_hook(TransferHook hook) {
  std::lock_guard lock(impl_->mu);
  impl_->hooks.emplace_back(impl_->next_id, std::move(hook));
  return impl_->next_id++;
}

int Bus::add_observer(TransferObserver observer) {
  std::lock_guard lock(impl_->mu);
  impl_->observers.emplace_back(impl_->next_id, std::move(observer));
  return impl_->next_id++;
}

void Bus::remove_hook(int id) {
  std::lock_guard lock(impl_->mu);
  std::erase_if(impl_->hooks, [id](const auto& p) { return p.first == id; });
}

void Bus::remove_observer(int id) {
  std::lock_guard lock(impl_->mu);
  std::erase_if(impl_->observers, [id](const auto& p) { return p.first == id; });
}

void Bus::bind_driver(DeviceRef where, int iface, std::string name) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->by_key.find(key_of(where.bus, where.address));
  if (it == impl_->by_key.end()) return;
  if (name.empty())
    it->second->drivers.erase(iface);
  else
    it->second->drivers[iface] = std::move(name);
}

std::string Bus::driver(DeviceRef where, int iface) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->by_key.find(key_of(where.bus, where.address));
  if (it == impl_->by_key.end()) return {};
  auto d = it->second->drivers.find(iface);
  return d == it->second->drivers.end() ? std::string() : d->second;
}

int Bus::open_handles(DeviceRef where) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->by_key.find(key_of(where.bus, where.address));
  return it == impl_->by_key.end() ? 0 : it->second->open_handles;
}

int Bus::claimed_interfaces(DeviceRef where) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->by_key.find(key_of(where.bus, where.address));
  return it == impl_->by_key.end() ? 0 : static_cast<int>(it->second->claimed_by.size());
}

int Bus::open_handles_total() {
  std::lock_guard lock(impl_->mu);
  int n = 0;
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

std::uint64_t Bus::transfer_count() {
  std::lock_guard lock(impl_->mu);
  return impl_->transfers;
}

std::uint64_t Bus::open_count(DeviceRef where) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->by_key.find(key_of(where.bus, where.address));
  return it == impl_->by_key.end() ? 0 : it->second->opens;
}

// ---------------------------------------------------------------------------

PlainDevice::PlainDevice(std::uint16_t vendor_id, std::uint16_t product_id, std::vector<std::string> strings,
                         usb::ConfigDescriptor config, Handler handler)
    : strings_(std::move(strings)), config_(std::move(config)), handler_(std::move(handler)) {
  strings_.resize(3);
  desc_.vendor_id = vendor_id;
  desc_.product_id = product_id;
  desc_.i_manufacturer = strings_[0].empty() ? 0 : 1;
  desc_.i_product = strings_[1].empty() ? 0 : 2;
  desc_.i_serial = strings_[2].empty() ? 0 : 3;
}

usb::DeviceDescriptor PlainDevice::device_descriptor() const {
  return desc_;
}

std::string PlainDevice::string_descriptor(std::uint8_t index) const {
  if (index < 1 || index > strings_.size()) return {};
  return strings_[index - 1];
}

Transfer PlainDevice::control(const Setup& setup, std::span<const std::uint8_t> out, BusPort& port) {
  if (handler_) return handler_(setup, out, port);
  return Transfer{LIBUSB_ERROR_PIPE, {}};
}

}  // namespace sim
