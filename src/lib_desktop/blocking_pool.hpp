#pragma once
// Threads for the blocking bodies of task commands.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "lib_desktop/executor.hpp"

namespace app_lib {

// A thread starts when every thread is busy, up to `max_threads` (later jobs
// wait for one), and ends after `idle` without work, so a burst of meter reads
// does not keep 64 threads.
class BlockingPool final : public Executor {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle);
  // Runs the jobs still queued, then joins every thread.
  ~BlockingPool() override;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> job) override;
  // Threads alive now, and how many of them wait for work.
  std::size_t threads();
  std::size_t idle_threads();

 private:
  void work();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> live_;
  std::vector<std::thread> retired_;  // ended; joined by the next submit
  std::size_t waiting_ = 0;
  bool stopping_ = false;
};

}  // namespace app_lib
