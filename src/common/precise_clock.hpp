#pragma once
// Pacing on the real clock: a flash makes thousands of 5 ms pauses, and the
// default overshoot of each (50 us and more) would add up to several percent
// of the whole flash.
#include "common/clock.hpp"

namespace tv {

// The steady clock with sleeps that end on time: the kernel sleep stops `spin`
// short and the rest is waited out on the clock. Every pause still lasts at
// least what was asked.
class PreciseSteadyClock final : public Clock {
 public:
  explicit PreciseSteadyClock(Duration spin = std::chrono::microseconds(300)) : spin_(spin) {}
  Duration now() override;
  void sleep_for(Duration d) override;

 private:
  Duration spin_;
};

// The clock to pace a job with: `precise` in place of a clock whose sleeps may
// overshoot (the plain steady clock), any other clock (a test's virtual one,
// a traced one) as it is.
inline Clock& pacing_clock(Clock& clock, PreciseSteadyClock& precise) {
  return clock.precise_sleeps() ? clock : precise;
}

// Lowers the calling thread's timer slack for its lifetime, so that short
// pauses are not each stretched by the kernel's default 50 us; the old slack
// is restored at the end. A no-op where unsupported.
class TimerSlackScope {
 public:
  TimerSlackScope();
  ~TimerSlackScope();
  TimerSlackScope(const TimerSlackScope&) = delete;
  TimerSlackScope& operator=(const TimerSlackScope&) = delete;

 private:
  long previous_ = -1;
};

}  // namespace tv
