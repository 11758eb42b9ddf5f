/*
 * Moves an open handle, its claim and its optional context as one unit, and tears them down in
 * close(), which move assignment shares with the destructor.
 */
#include "usb/claimed_handle.hpp"

#include <utility>

namespace usb {

// `claimed_` tests the member `handle_`, initialised before it; the parameter is already moved
// from.
ClaimedHandle::ClaimedHandle(std::unique_ptr<DeviceHandle> handle, std::uint16_t iface, bool claimed,
                             std::unique_ptr<Context> context)
    : context_(std::move(context)), handle_(std::move(handle)), iface_(iface), claimed_(claimed && handle_) {}

ClaimedHandle::ClaimedHandle(ClaimedHandle&& other) noexcept
    : context_(std::move(other.context_)),
      handle_(std::move(other.handle_)),
      iface_(other.iface_),
      claimed_(std::exchange(other.claimed_, false)) {}

ClaimedHandle& ClaimedHandle::operator=(ClaimedHandle&& other) noexcept {
  if (this != &other) {
    // Tear down the old set first: assigning `context_` straight away would end the old context
    // while its handle is open.
    close();
    context_ = std::move(other.context_);
    handle_ = std::move(other.handle_);
    iface_ = other.iface_;
    claimed_ = std::exchange(other.claimed_, false);
  }
  return *this;
}

void ClaimedHandle::close() {
  if (handle_ && claimed_) handle_->release_interface(iface_);
  claimed_ = false;
  handle_.reset();
  context_.reset();
}

}  // namespace usb
