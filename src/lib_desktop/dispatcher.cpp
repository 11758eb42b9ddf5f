#include "lib_desktop/dispatcher.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "common/messages.hpp"
#include "lib_desktop/command_table.hpp"
#include "lib_desktop/flash_commands.hpp"

namespace app_lib {

namespace {

Answer not_run(const std::string& name) {
  return Answer{false, "Command " + name + " was not run: shutting down"};
}

Answer busy() {
  return Answer{false, std::string(tv::msg::kAnotherDownloadRunning)};
}

// Delivers the answers made at once (cancel_flash, cancel_download) on a thread of their own, so
// that they never wait behind an inline command or a busy blocking pool.
class AnswerThread {
 public:
  AnswerThread() : thread_([this] { loop(); }) {}
  // Delivers what is queued, then joins.
  ~AnswerThread() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> deliver) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      queue_.push_back(std::move(deliver));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and every answer delivered
      auto deliver = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      deliver();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

// What a task holds instead of the dispatcher: it outlives the dispatcher for
// as long as an executor keeps a task. The command context goes with the
// dispatcher; a task that starts after that only answers.
struct TaskShare {
  std::mutex mu;
  std::condition_variable idle;
  bool stopping = false;
  std::size_t running = 0;
  std::unique_ptr<CommandContext> ctx;

  // Counts the caller as running, unless the dispatcher is going away.
  bool enter() {
    std::lock_guard<std::mutex> lk(mu);
    if (stopping) return false;
    ++running;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> lk(mu);
    if (--running == 0) idle.notify_all();
  }
  void stop() {
    std::lock_guard<std::mutex> lk(mu);
    stopping = true;
  }
  void wait_idle() {
    std::unique_lock<std::mutex> lk(mu);
    idle.wait(lk, [&] { return running == 0; });
  }
};

void run_task(TaskShare& share, const Command& cmd, Call& call, const Responder& respond) {
  if (!share.enter()) {
    respond(not_run(call.name));
    return;
  }
  struct Leave {
    TaskShare& share;
    ~Leave() { share.leave(); }
  } leave{share};
  respond(run_command(*share.ctx, cmd, call));
}

}  // namespace

struct Dispatcher::Impl {
  std::shared_ptr<TaskShare> share = std::make_shared<TaskShare>();
  std::unique_ptr<BlockingPool> own_pool;  // when the options name no executor
  Executor* executor = nullptr;
  // Downloads: one thread, kept apart from the pool, so meter reads and
  // flashes never queue behind a slow server.
  std::unique_ptr<BlockingPool> own_download_thread;
  Executor* downloads = nullptr;
  std::unique_ptr<AnswerThread> answers = std::make_unique<AnswerThread>();

  // Inline commands: one thread, arrival order.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Call, Responder>> queue;
  bool stopping = false;
  std::thread command_thread;

  CommandContext& ctx() { return *share->ctx; }

  void command_loop() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      auto [call, respond] = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      Answer a = run_named(ctx(), call);
      respond(std::move(a));
      lk.lock();
    }
  }
};

Dispatcher::Dispatcher(Env env, DispatcherOptions options) : impl_(std::make_unique<Impl>()) {
  if (options.executor == nullptr) {
    impl_->own_pool = std::make_unique<BlockingPool>(options.pool_threads, options.pool_idle);
    impl_->executor = impl_->own_pool.get();
    impl_->own_download_thread = std::make_unique<BlockingPool>(1, options.pool_idle);
    impl_->downloads = impl_->own_download_thread.get();
  } else {
    impl_->executor = options.executor;
    impl_->downloads = options.executor;
  }
  impl_->share->ctx = std::make_unique<CommandContext>(env, std::move(options));
  impl_->command_thread = std::thread([impl = impl_.get()] { impl->command_loop(); });
}

// Each step is explicit, so the order of Impl's members does not matter.
Dispatcher::~Dispatcher() {
  std::deque<std::pair<Call, Responder>> dropped;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->stopping = true;
    dropped.swap(impl_->queue);
  }
  impl_->cv.notify_all();
  impl_->share->stop();
  // A running flash or download ends at its next check instead of holding the shutdown.
  CommandContext& ctx = impl_->ctx();
  cancel_flash(ctx.flash);
  ctx.downloads.cancel();
  impl_->command_thread.join();
  // Its units run on threads of their own: cancelled, and waited for like the tasks.
  ctx.station.shutdown();
  for (auto& [call, respond] : dropped) respond(not_run(call.name));
  impl_->share->wait_idle();
  // Our own threads answer their queued tasks (they find the share stopped) and join.
  impl_->own_pool.reset();
  impl_->own_download_thread.reset();
  impl_->answers.reset();
  // The state (the connected device and the firmware folder among it) goes now,
  // whoever still holds the share.
  impl_->share->ctx.reset();
}

void Dispatcher::invoke(Call call, Responder respond) {
  const Command* cmd = find_command(call.name);
  if (cmd != nullptr && cmd->runs == Runs::AtOnce) {
    // Only stores a flag: done here, at once, even while an inline command runs.
    Answer a = run_command(impl_->ctx(), *cmd, call);
    impl_->answers->post([respond = std::move(respond), a = std::move(a)]() mutable { respond(std::move(a)); });
    return;
  }
  if (cmd != nullptr && cmd->runs == Runs::Task) {
    impl_->executor->submit([share = impl_->share, cmd, call = std::move(call),
                             respond = std::move(respond)]() mutable { run_task(*share, *cmd, call, respond); });
    return;
  }
  if (cmd != nullptr && cmd->runs == Runs::Download) {
    // The slot is taken now, not when a thread picks the call up: a cancel meanwhile reaches it.
    auto claim = std::make_shared<DownloadSlot::Claim>(impl_->ctx().downloads.reserve());
    if (!*claim) {
      impl_->answers->post([respond = std::move(respond)] { respond(busy()); });
      return;
    }
    // Given back before the answer goes out, so the page's next download is taken.
    Responder release_then_respond = [claim = std::move(claim), respond = std::move(respond)](Answer a) mutable {
      claim.reset();
      respond(std::move(a));
    };
    impl_->downloads->submit(
        [share = impl_->share, cmd, call = std::move(call), respond = std::move(release_then_respond)]() mutable {
          run_task(*share, *cmd, call, respond);
        });
    return;
  }
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->queue.emplace_back(std::move(call), std::move(respond));
  }
  impl_->cv.notify_one();
}

Answer Dispatcher::invoke_sync(Call call) {
  const Command* cmd = find_command(call.name);
  if (cmd != nullptr && cmd->runs == Runs::Download) {
    const DownloadSlot::Claim claim = impl_->ctx().downloads.reserve();
    if (!claim) return busy();
    return run_command(impl_->ctx(), *cmd, call);
  }
  return run_named(impl_->ctx(), call);
}

UsbState& Dispatcher::usb_state() {
  return impl_->ctx().usb;
}
FlashState& Dispatcher::flash_state() {
  return impl_->ctx().flash;
}
FirmwareFolder& Dispatcher::firmware_folder() {
  return impl_->ctx().firmware;
}
std::optional<std::string> Dispatcher::close_question() {
  if (auto flashing = app_lib::close_question(impl_->ctx().flash)) return flashing;
  if (impl_->ctx().station.running()) return std::string(kCloseWhileStation);
  return std::nullopt;
}

void Dispatcher::end_station() {
  impl_->ctx().station.shutdown();
}

std::size_t Dispatcher::pool_threads() {
  return impl_->own_pool ? impl_->own_pool->threads() : 0;
}

}  // namespace app_lib
