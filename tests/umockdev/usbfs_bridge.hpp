#pragma once
// Puts sim::DeviceModel instances behind emulated usbfs nodes of a umockdev
// testbed, so the real libusb backend enumerates them from sysfs and drives
// them with URB ioctls. Needs libumockdev-preload loaded into the process.
// Every bridge shares one process-wide testbed; a bridge unplugs its devices
// when it goes.
//
// The nodes behave like the kernel's usbfs (drivers/usb/core/devio.c): a HID
// interface whose first setting has an interrupt IN endpoint is bound to
// usbhid at arrival; each open file claims interfaces for itself (explicitly,
// or implicitly on its first class request to one), a claim fails with EBUSY
// while another driver or file holds the interface, and closing the file
// releases its claims without binding a driver again. Drivers are detached by
// USBDEVFS_DISCONNECT and USBDEVFS_DISCONNECT_CLAIM and bound again by
// USBDEVFS_CONNECT.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/device_model.hpp"

namespace umock {

struct BridgeDevice;

class UsbfsBridge {
 public:
  static constexpr std::uint8_t kBus = 1;

  UsbfsBridge();
  ~UsbfsBridge();
  UsbfsBridge(const UsbfsBridge&) = delete;
  UsbfsBridge& operator=(const UsbfsBridge&) = delete;

  // Plugs a device in at the next free address and returns that address. Its
  // sysfs name is "1-{port}" (port 0: a free one), from which libusb takes its
  // port number; a device a model brings up after a restart keeps the port.
  std::uint8_t add(std::shared_ptr<sim::DeviceModel> model, std::uint8_t port = 0);
  // Unplugs it: a "remove" uevent, then the sysfs entry goes. Open handles
  // then see ENODEV.
  void remove(std::uint8_t address);

  // The next URB submitted to `address` ends with this libusb code instead of
  // reaching the model (LIBUSB_ERROR_TIMEOUT: it never completes).
  void fail_next_transfer(std::uint8_t address, int libusb_code);
  // Another program has claimed interface `iface` through its own usbfs file.
  void hold_elsewhere(std::uint8_t address, unsigned iface);
  // Kernel drivers of this device refuse to be detached: USBDEVFS_DISCONNECT
  // and USBDEVFS_DISCONNECT_CLAIM fail with EBUSY while one is bound.
  void refuse_detach(std::uint8_t address);
  // The sysfs `descriptors` attribute libusb reads for a present device
  // (empty when there is none): the device descriptor, then the configuration.
  std::vector<std::uint8_t> sysfs_descriptors(std::uint8_t address);
  // The driver bound to interface `iface` ("usbhid", "usbfs"), or empty.
  std::string driver(std::uint8_t address, unsigned iface);
  // Kernel drivers detached so far, and bound again by USBDEVFS_CONNECT.
  int detaches(std::uint8_t address);
  int reattaches(std::uint8_t address);
  // Where `model` sits (or sat) on the bus.
  std::optional<std::uint8_t> address_of(const sim::DeviceModel* model);
  // Interfaces claimed through this test's files and URBs not yet reaped, per device.
  std::size_t claimed_interfaces(std::uint8_t address);
  std::size_t pending_urbs(std::uint8_t address);

  // Internal: called from the testbed's worker thread.
  bool handle_ioctl(BridgeDevice& dev, void* client);
  void client_opened(BridgeDevice& dev, void* client);
  // Internal: what a model's BusPort asks for.
  void schedule_leave(BridgeDevice& dev);
  void schedule_attach(std::chrono::milliseconds delay, std::shared_ptr<sim::DeviceModel> model, std::uint8_t port);

 private:
  struct Job {
    std::chrono::steady_clock::time_point due;
    std::function<void()> run;
  };
  void post(std::chrono::steady_clock::time_point due, std::function<void()> run);
  void scheduler_loop();
  std::uint8_t add_locked(std::shared_ptr<sim::DeviceModel> model, std::uint8_t port);
  void remove_locked(std::uint8_t address);
  BridgeDevice* find(std::uint8_t address);
  BridgeDevice* latest(std::uint8_t address);  // present or not
  void sweep_closed(BridgeDevice& dev);

  std::mutex mu_;                                       // device state, also taken by the ioctl handlers
  std::vector<std::unique_ptr<BridgeDevice>> devices_;  // kept until the end: handlers may still run

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::vector<Job> jobs_;
  bool stopping_ = false;
  std::thread scheduler_;
};

}  // namespace umock
