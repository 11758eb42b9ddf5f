#pragma once
// An open device handle with the interface claimed through it, and optionally
// the context it was opened on. Dropping it releases the interface, then
// closes the handle, then ends the context: libusb wants a handle closed
// before its context exits.
#include <cstdint>
#include <memory>

#include "usb/backend.hpp"

namespace usb {

class ClaimedHandle {
 public:
  ClaimedHandle() = default;
  // `claimed`: the claim of `iface` succeeded and must be released.
  ClaimedHandle(std::unique_ptr<DeviceHandle> handle, std::uint16_t iface, bool claimed,
                std::unique_ptr<Context> context = nullptr);
  ClaimedHandle(ClaimedHandle&& other) noexcept;
  ClaimedHandle& operator=(ClaimedHandle&& other) noexcept;
  ClaimedHandle(const ClaimedHandle&) = delete;
  ClaimedHandle& operator=(const ClaimedHandle&) = delete;
  ~ClaimedHandle() { close(); }

  // Null once closed or moved from.
  DeviceHandle* get() const { return handle_.get(); }
  DeviceHandle& handle() const { return *handle_; }
  std::uint16_t iface() const { return iface_; }
  bool claimed() const { return claimed_; }

  // Release, close, end: each at most once.
  void close();

 private:
  std::unique_ptr<Context> context_;
  std::unique_ptr<DeviceHandle> handle_;
  std::uint16_t iface_ = 0;
  bool claimed_ = false;
};

}  // namespace usb
