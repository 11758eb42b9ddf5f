#pragma once
// What the bridge keeps of each emulated device, shared by usbfs_bridge.cpp
// (the testbed side: plugging in, unplugging, scheduling) and usbfs_node.cpp
// (the usbfs node: ioctls, open files, claims).
#include <umockdev.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "sim/device_model.hpp"
#include "usbfs_bridge.hpp"

namespace umock {

inline constexpr const char* kUsbfs = "usbfs";
inline constexpr const char* kUsbhid = "usbhid";
// usbfs keeps each file's claims in one unsigned long.
inline constexpr unsigned kMaxInterfaces = 8 * sizeof(unsigned long);

// One URB a file submitted and has not reaped yet.
struct PendingUrb {
  UMockdevIoctlData* data = nullptr;  // our reference to the client's urb
  void* file = nullptr;               // the open file that submitted it
  bool done = false;
  bool leave_after = false;  // the device leaves once this one is reaped
};

// What holds an interface: a kernel driver, or usbfs on behalf of one open file.
struct Binding {
  std::string driver;
  void* file = nullptr;  // with usbfs: the file that claimed it; null for a program outside the test
};

struct BridgeDevice : sim::BusPort {
  UsbfsBridge* bridge = nullptr;
  std::shared_ptr<sim::DeviceModel> model;
  std::uint8_t address = 0;
  std::uint8_t port = 0;
  std::string syspath;
  std::string devnode;
  std::string descriptors_file;  // in the testbed's sysfs
  UMockdevIoctlBase* handler = nullptr;
  bool gone = false;
  bool refuse_detach = false;
  std::optional<int> fail_next;
  std::set<unsigned> interfaces;                // interface numbers of the configuration
  std::set<unsigned> usbhid_matches;            // HID, with an interrupt IN endpoint in the first setting
  std::map<unsigned, unsigned> endpoint_iface;  // endpoint address -> interface number
  std::map<unsigned, Binding> bound;            // interface -> what holds it
  int detaches = 0;
  int reattaches = 0;
  std::set<UMockdevIoctlClient*> files;  // open files, referenced until they close
  std::deque<PendingUrb> urbs;
  // Set while the model handles a transfer: what it asked for.
  bool leave_requested = false;

  void leave() override { leave_requested = true; }
  void attach_after(std::chrono::milliseconds delay, std::shared_ptr<sim::DeviceModel> next) override {
    bridge->schedule_attach(delay, std::move(next), port);
  }
};

}  // namespace umock
