#pragma once
// At most one download per window. A download takes the slot when its call
// arrives, before any thread picks it up, so a cancel reaches it however long
// it waits; a second download while one is in flight is refused.
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace app_lib {

class DownloadSlot {
 public:
  using Token = std::shared_ptr<std::atomic<bool>>;  // one download's cancel flag

  // A hold on the slot, given back when it goes; empty when the slot was taken.
  class Claim {
   public:
    Claim() = default;
    Claim(DownloadSlot* slot, Token token) : slot_(slot), token_(std::move(token)) {}
    Claim(Claim&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)), token_(std::move(other.token_)) {}
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
      if (slot_ != nullptr) slot_->release(token_);
    }
    explicit operator bool() const { return slot_ != nullptr; }
    bool cancelled() const { return token_ && token_->load(); }

   private:
    DownloadSlot* slot_ = nullptr;
    Token token_;
  };

  // When the call arrives: empty while another download is in flight.
  Claim reserve();
  // When its body starts: the reservation made for it (or one made now, for a
  // caller that reserved nothing); empty while another download runs.
  Claim enter();
  // Stops the download in flight, reserved or running; nothing when there is
  // none, not even to the next one.
  void cancel();

 private:
  // Frees the slot if `token` still holds it (a claim outliving the body finds it held by the next).
  void release(const Token& token);

  enum class State { Free, Reserved, Running };
  std::mutex mu_;
  State state_ = State::Free;
  Token token_;
};

}  // namespace app_lib
