#pragma once
// The connected device that the page keeps open between calls.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "usb/claimed_handle.hpp"

namespace app_lib {

// Where the connected device was when it was opened, and what it is.
struct HeldAt {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

// An open handle on a libusb context of its own, interface 0 claimed. Closing
// releases the claimed interface, closes the handle and only then ends the
// context.
class UsbDevice : public usb::ClaimedHandle {
 public:
  // The interface of the connection; always 0.
  static constexpr std::uint16_t kInterface = 0;

  UsbDevice(std::unique_ptr<usb::Context> context, std::unique_ptr<usb::DeviceHandle> handle, bool claimed,
            HeldAt at = {})
      : ClaimedHandle(std::move(handle), kInterface, claimed, std::move(context)), at_(at) {}

  const HeldAt& at() const { return at_; }
  bool is_at(std::uint8_t bus, std::uint8_t address) const { return at_.bus == bus && at_.address == address; }

 private:
  HeldAt at_;
};

// The connection the page keeps open between calls. Its claim keeps every
// other open of that device out, so the one-shot and meter commands speak
// through it when it holds their device; `mu` is held for a whole exchange,
// so two exchanges never interleave on the wire.
struct UsbState {
  std::mutex mu;
  std::optional<UsbDevice> device;
};

}  // namespace app_lib
