#pragma once
// The connected device that the page keeps open between calls.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "usb/claimed_handle.hpp"

namespace app_lib {

// An open handle on a libusb context of its own, interface 0 claimed. Closing
// releases the claimed interface, closes the handle and only then ends the
// context.
class UsbDevice : public usb::ClaimedHandle {
 public:
  // The interface of the connection; always 0.
  static constexpr std::uint16_t kInterface = 0;

  UsbDevice(std::unique_ptr<usb::Context> context, std::unique_ptr<usb::DeviceHandle> handle, bool claimed)
      : ClaimedHandle(std::move(handle), kInterface, claimed, std::move(context)) {}
};

struct UsbState {
  std::mutex mu;
  std::optional<UsbDevice> device;
};

}  // namespace app_lib
