#pragma once
// An in-memory USB bus behind the usb::Backend seam. Devices are DeviceModel
// instances at a bus number and address; the bus answers the standard
// descriptor requests itself, passes everything else to the model, counts open
// handles and claimed interfaces, and injects faults on request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "sim/device_model.hpp"
#include "sim/plain_device.hpp"
#include "usb/backend.hpp"

namespace sim {

struct DeviceRef {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
};

// One control transfer as the bus sees it. For OUT transfers `out` holds the
// data sent; `time` is the clock's now() when the transfer started.
struct TransferEvent {
  std::chrono::nanoseconds time{0};
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  Setup setup;
  std::vector<std::uint8_t> out;
};

// A hook may answer a transfer in place of the device (return a Transfer) or
// let it through (return nullopt). Hooks run in the order they were added.
using TransferHook = std::function<std::optional<Transfer>(const TransferEvent&)>;
// Observers see every transfer with its final result. Hooks, observers and
// models run outside the bus's lock, possibly on several threads at once, and
// may call into the bus.
using TransferObserver = std::function<void(const TransferEvent&, const Transfer& result)>;

// Faults of one device, set through Bus::faults(). Codes are LIBUSB_ERROR_* values.
struct DeviceFaults {
  int open_error = 0;                // libusb_open fails with this code
  bool open_without_handle = false;  // libusb_open reports success without a handle
  int claim_error = 0;               // libusb_claim_interface fails with this code
  int descriptor_error = 0;          // the device descriptor cannot be read
  int config_error = 0;              // the active configuration cannot be read
  int string_error = 0;              // string descriptor reads fail with this code
  // libusb_set_auto_detach_kernel_driver fails with this code
  // (LIBUSB_ERROR_NOT_SUPPORTED: a system that keeps its drivers, like macOS).
  int auto_detach_error = 0;
  // A bound kernel driver refuses to let go: a claim with auto-detach fails with this code.
  int detach_error = 0;
  // The k-th control transfer to this device (1-based, counted from now on) fails.
  std::map<std::uint64_t, int> fail_transfer;
  // IN replies are cut to this many bytes.
  std::optional<std::size_t> short_in;
  // OUT transfers report only this many bytes accepted.
  std::optional<std::size_t> short_out;
};

class Bus final : public usb::Backend {
 public:
  explicit Bus(tv::Clock& clock, std::uint8_t bus_number = 1);
  ~Bus() override;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // usb::Backend
  int shared_context(usb::Context*& out) override;
  int new_context(std::unique_ptr<usb::Context>& out) override;

  tv::Clock& clock() { return clock_; }
  std::uint8_t bus_number() const { return bus_number_; }

  // Plugs a device in at the next free address (addresses only grow).
  DeviceRef attach(std::shared_ptr<DeviceModel> model);
  // Plugs a device into hub port path `ports` (e.g. {2, 3} is "1-2.3") at the next free address.
  DeviceRef attach_on(std::vector<std::uint8_t> ports, std::shared_ptr<DeviceModel> model);
  std::vector<std::uint8_t> ports_of(DeviceRef where);
  // Plugs a device in at a chosen place (test setups that need fixed keys).
  DeviceRef attach_at(std::uint8_t bus, std::uint8_t address, std::shared_ptr<DeviceModel> model);
  // The device appears at the first device-list read at or after now() + delay.
  void attach_after(std::chrono::milliseconds delay, std::shared_ptr<DeviceModel> model);
  // The same on hub port path `ports`.
  void attach_on_after(std::vector<std::uint8_t> ports, std::chrono::milliseconds delay,
                       std::shared_ptr<DeviceModel> model);
  // Whatever sits on `ports` at the first device-list read at or after now() + delay is removed.
  void unplug_on_after(std::vector<std::uint8_t> ports, std::chrono::milliseconds delay);
  // The device present on hub port path `ports`, if any.
  std::optional<DeviceRef> device_on(const std::vector<std::uint8_t>& ports);
  // Removes the device; its open handles then get LIBUSB_ERROR_NO_DEVICE.
  void unplug(DeviceRef where);
  bool present(DeviceRef where);
  std::vector<DeviceRef> devices();
  std::shared_ptr<DeviceModel> model_at(DeviceRef where);

  // A kernel driver holds interface `iface` (as usbhid holds a HID interface
  // with an interrupt endpoint on Linux): a claim without auto-detach is busy;
  // with it the driver is detached and bound again on release. Empty `name`: unbound.
  void bind_driver(DeviceRef where, int iface, std::string name);
  std::string driver(DeviceRef where, int iface);

  // Faults of a device (created on first use; kept after unplug). `change`
  // runs outside the lock on a copy, again if another thread changed faults meanwhile.
  void set_faults(DeviceRef where, DeviceFaults faults);
  void update_faults(DeviceRef where, const std::function<void(DeviceFaults&)>& change);
  // The k-th control transfer on the whole bus (1-based, counted from now on) fails with `code`.
  void fail_transfer(std::uint64_t k, int code);
  // get_device_list fails with `code` for the next `times` calls (negative: until cleared with code 0).
  void fail_device_list(int code, int times = -1);

  int add_hook(TransferHook hook);
  int add_observer(TransferObserver observer);
  void remove_hook(int id);
  void remove_observer(int id);

  // Counters, for asserting that nothing is left open.
  int open_handles(DeviceRef where);
  int claimed_interfaces(DeviceRef where);
  int open_handles_total();
  int claimed_interfaces_total();
  // Handles closed while an interface was still claimed on them.
  int closed_while_claimed();
  // Contexts ended while a handle opened through them was still open.
  int contexts_ended_with_open_handles();
  int live_contexts();
  std::uint64_t transfer_count();
  std::uint64_t open_count(DeviceRef where);

  struct Slot;
  struct Impl;

 private:
  tv::Clock& clock_;
  std::uint8_t bus_number_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace sim
