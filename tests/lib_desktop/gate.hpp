#pragma once
// Shared by the dispatcher's tests: a gate that holds work until the test
// opens it, an executor the test steps by hand, and the guard that turns a
// hang into a failure.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "lib_desktop/executor.hpp"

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

// Keeps what is submitted until the test runs it.
class ManualExecutor final : public app_lib::Executor {
 public:
  void submit(std::function<void()> job) override { jobs.push_back(std::move(job)); }
  void run_all() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }
  std::deque<std::function<void()>> jobs;
};

}  // namespace gate_test
