#pragma once
// The connected device that the page keeps open between calls.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "usb/backend.hpp"

namespace app_lib {

// An open handle on a libusb context of its own. Closing releases the claimed
// interface, closes the handle and only then ends the context.
class UsbDevice {
 public:
  UsbDevice(std::unique_ptr<usb::Context> context, std::unique_ptr<usb::DeviceHandle> handle, bool claimed)
      : context_(std::move(context)), handle_(std::move(handle)), claimed_(claimed) {}
  UsbDevice(UsbDevice&& other) noexcept
      : context_(std::move(other.context_)), handle_(std::move(other.handle_)), claimed_(other.claimed_) {
    other.claimed_ = false;
  }
  UsbDevice& operator=(UsbDevice&& other) noexcept {
    if (this != &other) {
      close();
      context_ = std::move(other.context_);
      handle_ = std::move(other.handle_);
      claimed_ = other.claimed_;
      other.claimed_ = false;
    }
    return *this;
  }
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;
  ~UsbDevice() { close(); }

  usb::DeviceHandle& handle() { return *handle_; }
  // The interface of the connection; always 0.
  static constexpr std::uint16_t kInterface = 0;

  void close() {
    if (handle_ && claimed_) handle_->release_interface(kInterface);
    claimed_ = false;
    handle_.reset();
    context_.reset();
  }

 private:
  std::unique_ptr<usb::Context> context_;
  std::unique_ptr<usb::DeviceHandle> handle_;
  bool claimed_ = false;
};

struct UsbState {
  std::mutex mu;
  std::optional<UsbDevice> device;
};

}  // namespace app_lib
