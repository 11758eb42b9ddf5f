#include "lib_desktop/blocking_pool.hpp"

#include <algorithm>
#include <utility>

namespace app_lib {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_(idle) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    for (auto& [id, t] : live_) all.push_back(std::move(t));
    live_.clear();
    for (auto& t : retired_) all.push_back(std::move(t));
    retired_.clear();
  }
  cv_.notify_all();
  for (auto& t : all) t.join();
}

void BlockingPool::submit(std::function<void()> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lk(mu_);
    jobs_.push_back(std::move(job));
    ended.swap(retired_);
    // Every waiting job needs a waiting thread of its own, or one more thread.
    if (jobs_.size() > waiting_ && live_.size() < max_threads_) {
      std::thread t([this] { work(); });
      const auto id = t.get_id();
      live_.emplace(id, std::move(t));
    }
    cv_.notify_one();
  }
  for (auto& t : ended) t.join();  // already out of work(): returns at once
}

std::size_t BlockingPool::threads() {
  std::lock_guard<std::mutex> lk(mu_);
  return live_.size();
}

std::size_t BlockingPool::idle_threads() {
  std::lock_guard<std::mutex> lk(mu_);
  return waiting_;
}

void BlockingPool::work() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    ++waiting_;
    cv_.wait_for(lk, idle_, [&] { return stopping_ || !jobs_.empty(); });
    --waiting_;
    if (jobs_.empty()) break;  // idle too long, or stopping with nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    lk.lock();
  }
  // Hand our own handle over for joining; the destructor may have taken it already.
  auto self = live_.find(std::this_thread::get_id());
  if (self != live_.end()) {
    retired_.push_back(std::move(self->second));
    live_.erase(self);
  }
}

}  // namespace app_lib
