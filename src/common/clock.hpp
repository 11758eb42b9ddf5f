#pragma once
// Every wait and poll goes through a Clock, so timing rules can be checked in
// virtual time by tests and kept tight in production.
#include <chrono>
#include <functional>
#include <mutex>

namespace tv {

using Duration = std::chrono::nanoseconds;
using std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary origin.
  virtual Duration now() = 0;
  virtual void sleep_for(Duration d) = 0;
  void sleep_ms(long long ms) { sleep_for(milliseconds(ms)); }
  // False when a sleep may overshoot by the kernel's timer slack; callers that
  // pace many short pauses then take a precise clock instead (pacing_clock).
  virtual bool precise_sleeps() const { return true; }
};

// The production clock: std::chrono::steady_clock and real sleeps.
class SteadyClock final : public Clock {
 public:
  Duration now() override;
  void sleep_for(Duration d) override;
  bool precise_sleeps() const override { return false; }
};

// Time moves only when someone sleeps. Thread-safe; the hook runs after each
// sleep (outside the lock) so tests can act at exact points in virtual time.
class VirtualClock final : public Clock {
 public:
  Duration now() override;
  void sleep_for(Duration d) override;
  // Moves time forward without a sleep (for a test acting "later").
  void advance(Duration d);
  void set_on_sleep(std::function<void(Duration now, Duration slept)> hook);
  Duration total_slept();

 private:
  std::mutex mu_;
  Duration now_{0};
  Duration slept_{0};
  std::function<void(Duration, Duration)> on_sleep_;
};

}  // namespace tv
