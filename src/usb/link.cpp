#include <fmt/format.h>
#include <libusb.h>

#include "usb/usb.hpp"

namespace usb {

const char* target_kind_name(TargetKind kind) {
  switch (kind) {
    case TargetKind::Any:
      return "Any";
    case TargetKind::Sdk:
      return "Sdk";
    case TargetKind::Boot:
      return "Boot";
  }
  return "Any";
}

std::string device_key(std::uint8_t bus, std::uint8_t address) {
  return fmt::format("{}:{}", bus, address);
}

tv::Status check_control_length(std::size_t n) {
  if (n > kMaxControlLength)
    return tv::err(
        tv::ErrorKind::Invalid,
        fmt::format("yêu cầu {} byte vượt quá giới hạn {} byte của một control transfer", n, kMaxControlLength));
  return {};
}

namespace {

bool kind_matches(TargetKind kind, const UsbDev& d) {
  switch (kind) {
    case TargetKind::Any:
      return true;
    case TargetKind::Sdk:
      return d.vendor_id == kSdkVendor;
    case TargetKind::Boot:
      return is_boot(d);
  }
  return false;
}

}  // namespace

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
  if (!target)
    return tv::err(tv::ErrorKind::NotFound, fmt::format("không tìm thấy thiết bị tại bus {} address {}", bus, address));

  auto desc = describe(*target);
  if (!desc) return tv::err(tv::ErrorKind::NotFound, "không đọc được descriptor");
  if (!kind_matches(kind, *desc)) {
    const std::string name = desc->product.empty() ? "(không tên)" : desc->product;
    return tv::err(tv::ErrorKind::NotFound,
                   fmt::format("sai loại thiết bị: {} {:04X}:{:04X} (cần {}). SDK = 8888:*, Boot = 0000:2244.", name,
                               desc->vendor_id, desc->product_id, target_kind_name(kind)));
  }
  const std::uint16_t iface = desc->hid_interface.value_or(0);

  std::unique_ptr<DeviceHandle> handle;
  rc = target->open(handle);
  if (rc == 0 && !handle) rc = LIBUSB_ERROR_NO_DEVICE;
  if (rc < 0) return tv::err(tv::ErrorKind::NotFound, fmt::format("mở thiết bị lỗi: {}", error_text(rc)), rc);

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
    : handle_(std::move(handle)), iface_(iface), claimed_(claimed) {}

Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::move(other.handle_);
    iface_ = other.iface_;
    claimed_ = other.claimed_;
    other.claimed_ = false;
  }
  return *this;
}

Link::~Link() {
  close();
}

void Link::close() {
  if (!handle_) return;
  if (claimed_) handle_->release_interface(iface_);
  claimed_ = false;
  handle_.reset();
}

tv::Result<std::vector<std::uint8_t>> Link::get_report(std::uint8_t report_type, std::size_t length) {
  if (auto st = check_control_length(length); !st) return st.err();
  if (!handle_) return tv::err(tv::ErrorKind::Usb, error_text(LIBUSB_ERROR_NO_DEVICE), LIBUSB_ERROR_NO_DEVICE);
  std::vector<std::uint8_t> buf(length, 0);
  int rc = handle_->control_transfer(0xA1, 0x01, static_cast<std::uint16_t>(report_type << 8), iface_, buf.data(),
                                     static_cast<std::uint16_t>(length), kTransferTimeoutMs);
  if (rc < 0) return tv::err(tv::ErrorKind::Usb, error_text(rc), rc);
  buf.resize(std::min(length, static_cast<std::size_t>(rc)));
  return buf;
}

tv::Result<std::size_t> Link::set_report(std::uint8_t report_type, std::span<const std::uint8_t> data) {
  if (auto st = check_control_length(data.size()); !st) return st.err();
  if (!handle_) return tv::err(tv::ErrorKind::Usb, error_text(LIBUSB_ERROR_NO_DEVICE), LIBUSB_ERROR_NO_DEVICE);
  // libusb takes a non-const buffer for both directions; an OUT transfer does not write to it.
  std::vector<std::uint8_t> buf(data.begin(), data.end());
  int rc = handle_->control_transfer(0x21, 0x09, static_cast<std::uint16_t>(report_type << 8), iface_, buf.data(),
                                     static_cast<std::uint16_t>(buf.size()), kTransferTimeoutMs);
  if (rc < 0) return tv::err(tv::ErrorKind::Usb, error_text(rc), rc);
  return static_cast<std::size_t>(rc);
}

tv::Result<std::vector<std::uint8_t>> Link::read_report_descriptor() {
  if (!handle_) return tv::err(tv::ErrorKind::Usb, error_text(LIBUSB_ERROR_NO_DEVICE), LIBUSB_ERROR_NO_DEVICE);
  constexpr std::size_t kMax = 512;
  std::vector<std::uint8_t> buf(kMax, 0);
  int rc = handle_->control_transfer(0x81, 0x06, 0x2200, iface_, buf.data(), kMax, kTransferTimeoutMs);
  if (rc < 0) return tv::err(tv::ErrorKind::Usb, error_text(rc), rc);
  buf.resize(std::min(kMax, static_cast<std::size_t>(rc)));
  return buf;
}

}  // namespace usb
