#pragma once
// Shared by the dispatcher's tests: a gate that holds work until the test
// opens it, and the guard that turns a hang into a failure.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace gate_test {

// A guard against a hung suite, not a timing assertion.
inline constexpr auto kGuard = std::chrono::seconds(60);

// Holds every caller of wait() until open() is called.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lk(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  bool wait_for_waiters(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kGuard, [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace gate_test
