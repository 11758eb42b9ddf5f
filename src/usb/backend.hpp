#pragma once
// The seam between the product and the USB stack. It mirrors the handful of
// synchronous libusb calls the product makes, with libusb's own integer codes
// (0 or a positive count on success, a negative LIBUSB_ERROR_* on failure), so
// the product code reads like the libusb calls it stands for. LibusbBackend is
// the real one; sim::Bus is in memory.
#include <cstdint>
#include <memory>
#include <vector>

namespace usb {

struct DeviceDescriptor {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t i_manufacturer = 0;
  std::uint8_t i_product = 0;
  std::uint8_t i_serial = 0;
};

struct AltSetting {
  std::uint8_t interface_number = 0;
  std::uint8_t interface_class = 0;
  std::uint8_t interface_subclass = 0;
  std::uint8_t interface_protocol = 0;
  std::uint8_t num_endpoints = 0;
};

struct Interface {
  // An interface without alternate settings ends the walk of the configuration.
  std::vector<AltSetting> alt_settings;
};

struct ConfigDescriptor {
  std::vector<Interface> interfaces;
};

// An open device (libusb_device_handle). Destroying it closes the device.
class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  virtual int get_string_descriptor_ascii(std::uint8_t index, unsigned char* data, int length) = 0;
  virtual int claim_interface(int interface_number) = 0;
  virtual int release_interface(int interface_number) = 0;
  virtual int set_auto_detach_kernel_driver(int enable) = 0;
  // 1 when a kernel driver holds the interface, 0 when none does, or a negative code.
  virtual int kernel_driver_active(int interface_number) = 0;
  virtual int control_transfer(std::uint8_t bm_request_type, std::uint8_t b_request, std::uint16_t w_value,
                               std::uint16_t w_index, unsigned char* data, std::uint16_t w_length,
                               unsigned int timeout_ms) = 0;
};

// A referenced device of a device list (libusb_device). Destroying it drops the reference.
class Device {
 public:
  virtual ~Device() = default;
  virtual int get_device_descriptor(DeviceDescriptor& out) = 0;
  virtual int get_active_config_descriptor(ConfigDescriptor& out) = 0;
  virtual std::uint8_t bus_number() = 0;
  virtual std::uint8_t device_address() = 0;
  // The hub ports from the root to the device (libusb_get_port_numbers): the
  // count written to `out`, or a negative code. Stable across a re-plug into
  // the same socket, unlike the address.
  virtual int port_numbers(std::uint8_t* out, int len) {
    (void)out;
    (void)len;
    return 0;
  }
  // 0 with a handle, or a negative code. Success without a handle is possible
  // on some platforms; callers treat it as LIBUSB_ERROR_NO_DEVICE.
  virtual int open(std::unique_ptr<DeviceHandle>& out) = 0;
};

// A libusb context. Destroying it ends the context (libusb_exit); handles
// opened through it must be destroyed first.
class Context {
 public:
  virtual ~Context() = default;
  virtual int get_device_list(std::vector<std::shared_ptr<Device>>& out) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The process-wide context, created on first use and kept (nullptr and a
  // negative code when it cannot be created).
  virtual int shared_context(Context*& out) = 0;
  // A context of its own for the caller (libusb_init).
  virtual int new_context(std::unique_ptr<Context>& out) = 0;
};

}  // namespace usb
