/*
 * Keeps one holder for each port under a mutex, and lets a movable guard give the flash job's port
 * back when it is destroyed or assigned over.
 */
#include "lib_desktop/port_claims.hpp"

#include "common/messages.hpp"

namespace app_lib {

tv::Status PortClaims::claim(const std::string& port, Holder who) {
  std::lock_guard<std::mutex> lk(mu_);
  // An existing entry is left untouched, so a single lookup either takes a free port or shows who
  // has it.
  const auto [it, fresh] = held_.try_emplace(port, who);
  if (fresh || it->second == who) return {};
  return tv::err(tv::ErrorKind::Busy,
                 it->second == Holder::Station ? tv::msg::station_holds(port) : tv::msg::flash_holds(port));
}

void PortClaims::release(const std::string& port, Holder who) {
  std::lock_guard<std::mutex> lk(mu_);
  const auto it = held_.find(port);
  // A holder that was refused may still call this without freeing the other's port.
  if (it != held_.end() && it->second == who) held_.erase(it);
}

FlashClaim& FlashClaim::operator=(FlashClaim&& o) noexcept {
  if (this != &o) {
    if (claims_) claims_->release(port_, Holder::Flash);
    // Emptying the source keeps its destructor from releasing the port that now belongs here.
    claims_ = std::exchange(o.claims_, nullptr);
    port_ = std::move(o.port_);
  }
  return *this;
}

FlashClaim::~FlashClaim() {
  if (claims_) claims_->release(port_, Holder::Flash);
}

}  // namespace app_lib
