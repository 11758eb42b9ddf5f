#include "common/clock.hpp"

#include <thread>

namespace tv {

Duration SteadyClock::now() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

void SteadyClock::sleep_for(Duration d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

Duration VirtualClock::now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void VirtualClock::sleep_for(Duration d) {
  std::function<void(Duration, Duration)> hook;
  Duration at;
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
    slept_ += d;
    at = now_;
    hook = on_sleep_;
  }
  if (hook) hook(at, d);
}

void VirtualClock::advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
}

void VirtualClock::set_on_sleep(std::function<void(Duration, Duration)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  on_sleep_ = std::move(hook);
}

Duration VirtualClock::total_slept() {
  std::lock_guard<std::mutex> lock(mu_);
  return slept_;
}

}  // namespace tv
