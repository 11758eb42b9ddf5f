#include <fmt/format.h>
#include <libusb.h>

#include <iterator>

#include "common/messages.hpp"
#include "usb/usb.hpp"

namespace usb {

const char* target_kind_name(TargetKind kind) {
  constexpr const char* kNames[] = {"Any", "Sdk", "Boot"};
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kNames) ? kNames[i] : "Any";
}

std::string device_key(std::uint8_t bus, std::uint8_t address) {
  return fmt::format("{}:{}", bus, address);
}

tv::Status check_control_length(std::size_t n) {
  if (n > kMaxControlLength) return tv::err(tv::ErrorKind::Invalid, tv::msg::control_too_long(n, kMaxControlLength));
  return {};
}

bool kind_matches(TargetKind kind, std::uint16_t vendor_id, std::uint16_t product_id) {
  switch (kind) {
    case TargetKind::Any:
      return true;
    case TargetKind::Sdk:
      return vendor_id == kSdkVendor;
    case TargetKind::Boot:
      return vendor_id == kBootVendor && product_id == kBootProduct;
  }
  return false;
}

tv::Result<Link> Link::open_filtered(Context& ctx, std::uint8_t bus, std::uint8_t address, TargetKind kind) {
  std::vector<std::shared_ptr<Device>> list;
  int rc = ctx.get_device_list(list);
  if (rc < 0) return tv::err(tv::ErrorKind::Usb, error_text(rc), rc);

  std::shared_ptr<Device> target;
  for (const auto& dev : list) {
    if (dev->bus_number() == bus && dev->device_address() == address) {
      target = dev;
      break;
    }
  }
  list.clear();  // the target keeps its own reference
  if (!target) return tv::err(tv::ErrorKind::NotFound, tv::msg::device_not_at(bus, address));

  auto desc = describe(*target);
  if (!desc) return tv::err(tv::ErrorKind::NotFound, std::string(tv::msg::kDescriptorUnreadable));
  if (!kind_matches(kind, desc->vendor_id, desc->product_id)) {
    return tv::err(tv::ErrorKind::NotFound, tv::msg::wrong_device_kind(desc->product, desc->vendor_id, desc->product_id,
                                                                       target_kind_name(kind)));
  }
  const std::uint16_t iface = desc->hid_interface.value_or(0);

  std::unique_ptr<DeviceHandle> handle;
  rc = target->open(handle);
  if (rc == 0 && !handle) rc = LIBUSB_ERROR_NO_DEVICE;
  if (rc < 0) return tv::err(tv::ErrorKind::NotFound, tv::msg::device_open_failed(error_text(rc)), rc);

  // Where the system lets go of its drivers (Linux), libusb detaches one bound
  // to the interface before claiming it and re-attaches it when the claim is
  // released on drop. Elsewhere the call is unsupported and nothing changes.
  const bool detaches = handle->set_auto_detach_kernel_driver(1) == 0;
  const int claim = handle->claim_interface(iface);
  // There usbfs also claims an unclaimed interface on the first class request,
  // so an interface someone else holds would fail every transfer with a
  // misleading I/O error: say what is wrong now. Otherwise a failed claim is
  // tolerated: HID class requests on endpoint 0 work without it (IOKit keeps
  // HID interfaces to itself).
  if (claim == LIBUSB_ERROR_BUSY && detaches) return tv::err(tv::ErrorKind::NotFound, error_text(claim), claim);
  return Link(std::move(handle), iface, claim == 0);
}

Link::Link(std::unique_ptr<DeviceHandle> handle, std::uint16_t iface, bool claimed)
    : handle_(std::move(handle), iface, claimed) {}

tv::Result<int> ReportPipe::transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                     std::uint8_t* data, std::size_t length) {
  TV_TRY(check_control_length(length));
  if (handle_ == nullptr)
    return tv::err(tv::ErrorKind::Usb, error_text(LIBUSB_ERROR_NO_DEVICE), LIBUSB_ERROR_NO_DEVICE);
  const int rc = handle_->control_transfer(request_type, request, value, iface_, data,
                                           static_cast<std::uint16_t>(length), kTransferTimeoutMs);
  if (rc < 0) return tv::err(tv::ErrorKind::Usb, error_text(rc), rc);
  return rc;
}

tv::Result<std::vector<std::uint8_t>> ReportPipe::get_report(std::uint8_t report_type, std::size_t length) {
  TV_TRY(check_control_length(length));  // before the buffer is allocated
  std::vector<std::uint8_t> buf(length, 0);
  TV_ASSIGN_OR_RETURN(const int got,
                      transfer(kRequestClassInterfaceIn, kHidGetReport, report_value(report_type), buf.data(), length));
  buf.resize(std::min(length, static_cast<std::size_t>(got)));
  return buf;
}

tv::Result<std::size_t> ReportPipe::set_report(std::uint8_t report_type, std::span<const std::uint8_t> data) {
  // libusb takes a non-const buffer for both directions; an OUT transfer does not write to it.
  std::vector<std::uint8_t> buf(data.begin(), data.end());
  TV_ASSIGN_OR_RETURN(const int sent, transfer(kRequestClassInterfaceOut, kHidSetReport, report_value(report_type),
                                               buf.data(), buf.size()));
  return static_cast<std::size_t>(sent);
}

tv::Result<std::vector<std::uint8_t>> ReportPipe::read_report_descriptor() {
  std::vector<std::uint8_t> buf(kMaxReportDescriptor, 0);
  TV_ASSIGN_OR_RETURN(const int got, transfer(kRequestStandardInterfaceIn, kGetDescriptor, kReportDescriptorValue,
                                              buf.data(), buf.size()));
  buf.resize(std::min(kMaxReportDescriptor, static_cast<std::size_t>(got)));
  return buf;
}

}  // namespace usb
