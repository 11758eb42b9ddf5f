/*
 * Guards one download slot with a mutex and tells holds apart by token identity. A reservation and
 * the enter() that follows share one token, so a cancel made between them is still seen.
 */
#include "lib_desktop/download_slot.hpp"

namespace app_lib {

DownloadSlot::Claim DownloadSlot::reserve() {
  std::lock_guard<std::mutex> lk(mu_);
  if (state_ != State::Free) return {};
  state_ = State::Reserved;
  token_ = std::make_shared<std::atomic<bool>>(false);
  return {this, token_};
}

DownloadSlot::Claim DownloadSlot::enter() {
  std::lock_guard<std::mutex> lk(mu_);
  if (state_ == State::Running) return {};
  if (state_ == State::Free) token_ = std::make_shared<std::atomic<bool>>(false);
  state_ = State::Running;
  return {this, token_};
}

void DownloadSlot::cancel() {
  std::lock_guard<std::mutex> lk(mu_);
  if (token_) token_->store(true);
}

void DownloadSlot::release(const Token& token) {
  std::lock_guard<std::mutex> lk(mu_);
  // After one of two claims sharing a token has freed the slot, the other finds a null or newer
  // token here and changes nothing.
  if (token_ != token) return;
  state_ = State::Free;
  token_.reset();
}

}  // namespace app_lib
