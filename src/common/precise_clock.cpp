/*
 * Pauses run against a deadline fixed on entry, and a scope object lowers its thread's timer slack
 * while it lives.
 */
#include "common/precise_clock.hpp"

#include <thread>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace tv {

Duration PreciseSteadyClock::now() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

void PreciseSteadyClock::sleep_for(Duration d) {
  if (d.count() <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + d;
  // With spin_ at 300 us, a 5 ms pause sleeps about 4.7 ms, then spins.
  if (d > spin_) std::this_thread::sleep_until(deadline - spin_);
  while (std::chrono::steady_clock::now() < deadline) {
  }
}

TimerSlackScope::TimerSlackScope() {
#if defined(__linux__) && defined(PR_SET_TIMERSLACK)
  previous_ = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
  // One nanosecond: 0 would select the thread's default slack instead.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

TimerSlackScope::~TimerSlackScope() {
#if defined(__linux__) && defined(PR_SET_TIMERSLACK)
  // Slack is per thread, so destruction belongs on the constructing thread.
  if (previous_ > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0UL, 0UL, 0UL);
#endif
}

}  // namespace tv
