#pragma once
// Enumeration, description, the HID report link and the bootloader wait.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "usb/backend.hpp"
#include "usb/claimed_handle.hpp"

namespace usb {

inline constexpr std::uint16_t kSdkVendor = 0x8888;
inline constexpr std::uint16_t kBootVendor = 0x0000;
inline constexpr std::uint16_t kBootProduct = 0x2244;

// The text reported for a libusb error code.
std::string error_text(int code);

struct IfaceInfo {
  std::uint8_t number = 0;
  std::uint8_t class_ = 0;  // JSON key "class"
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::uint64_t endpoints = 0;
  bool operator==(const IfaceInfo&) const = default;
};

struct UsbDev {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string manufacturer;
  std::string product;
  std::string serial;
  std::vector<IfaceInfo> interfaces;
  std::optional<std::uint8_t> hid_interface;
  bool hid_control_only = false;
  // Hub ports from the root to the device; not part of the page's JSON.
  std::vector<std::uint8_t> port_numbers;
  bool operator==(const UsbDev&) const = default;
};

bool is_family(std::uint16_t vendor_id, std::uint16_t product_id);
bool is_boot(const UsbDev& d);

// Every family device on the context, in device-list order.
tv::Result<std::vector<UsbDev>> enumerate(Context& ctx);
// Absent only when the device descriptor cannot be read.
std::optional<UsbDev> describe(Device& dev);

enum class TargetKind { Any, Sdk, Boot };
const char* target_kind_name(TargetKind kind);

// HID report types: the high byte of wValue in GET_REPORT and SET_REPORT.
inline constexpr std::uint8_t kReportInput = 1;
inline constexpr std::uint8_t kReportOutput = 2;
inline constexpr std::uint8_t kReportFeature = 3;

// bmRequestType of the link's requests, all to the interface.
inline constexpr std::uint8_t kRequestClassInterfaceIn = 0xA1;
inline constexpr std::uint8_t kRequestClassInterfaceOut = 0x21;
inline constexpr std::uint8_t kRequestStandardInterfaceIn = 0x81;
// bRequest: HID class requests, and the standard descriptor request.
inline constexpr std::uint8_t kHidGetReport = 0x01;
inline constexpr std::uint8_t kHidSetReport = 0x09;
inline constexpr std::uint8_t kGetDescriptor = 0x06;
// wValue of GET_DESCRIPTOR for the HID report descriptor (type 0x22, index 0),
// and the longest one read.
inline constexpr std::uint16_t kReportDescriptorValue = 0x22 << 8;
inline constexpr std::size_t kMaxReportDescriptor = 512;

// wValue of GET_REPORT / SET_REPORT: report type high, report id low.
constexpr std::uint16_t report_value(std::uint8_t report_type, std::uint8_t report_id = 0) {
  return static_cast<std::uint16_t>(report_type << 8 | report_id);
}
inline constexpr unsigned kTransferTimeoutMs = 2000;
// wLength of a control transfer is 16-bit.
inline constexpr std::size_t kMaxControlLength = 65535;

// Refuses a request that a single control transfer cannot carry, before anything is sent.
tv::Status check_control_length(std::size_t n);

// Whether a device of these IDs is of the kind asked for.
bool kind_matches(TargetKind kind, std::uint16_t vendor_id, std::uint16_t product_id);

// HID reports as class requests on the control pipe of an open handle that
// someone else owns (a Link, or a connection kept open between calls).
class ReportPipe {
 public:
  ReportPipe(DeviceHandle* handle, std::uint16_t iface) : handle_(handle), iface_(iface) {}

  tv::Result<std::vector<std::uint8_t>> get_report(std::uint8_t report_type, std::size_t length);
  tv::Result<std::size_t> set_report(std::uint8_t report_type, std::span<const std::uint8_t> data);
  tv::Result<std::vector<std::uint8_t>> read_report_descriptor();

 private:
  // A control transfer on the pipe's interface, with its error text.
  tv::Result<int> transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint8_t* data,
                           std::size_t length);
  DeviceHandle* handle_;
  std::uint16_t iface_;
};

// A short-lived open connection to one device. Dropping it releases the
// claimed interface and closes the device.
class Link {
 public:
  static tv::Result<Link> open_filtered(Context& ctx, std::uint8_t bus, std::uint8_t address, TargetKind kind);
  // For tests and tools that already hold an open handle.
  Link(std::unique_ptr<DeviceHandle> handle, std::uint16_t iface, bool claimed);

  // Valid while the link lives.
  ReportPipe pipe() const { return ReportPipe(handle_.get(), handle_.iface()); }
  tv::Result<std::vector<std::uint8_t>> get_report(std::uint8_t report_type, std::size_t length) {
    return pipe().get_report(report_type, length);
  }
  tv::Result<std::size_t> set_report(std::uint8_t report_type, std::span<const std::uint8_t> data) {
    return pipe().set_report(report_type, data);
  }
  tv::Result<std::vector<std::uint8_t>> read_report_descriptor() { return pipe().read_report_descriptor(); }
  std::uint16_t iface() const { return handle_.iface(); }

 private:
  ClaimedHandle handle_;
};

// "{bus}:{address}" in decimal.
std::string device_key(std::uint8_t bus, std::uint8_t address);

// "{bus}-{port}.{port}..." as the kernel names a USB port ("1-2.3"); the bus
// alone when no port is known.
std::string port_path(std::uint8_t bus, const std::vector<std::uint8_t>& ports);
std::string port_path(const UsbDev& d);

// The same polling as wait_for_bootloader, but only a bootloader on the port
// `path` is taken: a unit restarting there, whatever else appears elsewhere.
tv::Result<std::optional<UsbDev>> wait_for_bootloader_at(Context& ctx, tv::Clock& clock, const std::string& path,
                                                         std::uint64_t timeout_ms);

// Polls the device list until a bootloader shows up (see the timing rules in
// the implementation); absent when none was acceptable before the deadline.
tv::Result<std::optional<UsbDev>> wait_for_bootloader(Context& ctx, tv::Clock& clock,
                                                      const std::vector<std::string>& known, std::uint64_t timeout_ms);

}  // namespace usb
