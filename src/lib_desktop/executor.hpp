#pragma once
// Where the blocking bodies of task commands run. The product's executor is a
// BlockingPool; tests pass one they drive (run at once, or a queue they step).
#include <functional>

namespace app_lib {

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs `job` exactly once, now or later, on any thread.
  virtual void submit(std::function<void()> job) = 0;
};

}  // namespace app_lib
