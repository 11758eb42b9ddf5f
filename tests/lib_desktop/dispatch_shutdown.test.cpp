// Destroying the dispatcher while calls are queued or running: every call is
// answered exactly once, running bodies are waited for, and a task that an
// executor starts later reaches nothing of the destroyed dispatcher (ASan).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gate.hpp"
#include "lib_desktop/dispatcher.hpp"
#include "lib_desktop/flash_commands.hpp"
#include "sim/bus.hpp"
#include "sim/controller.hpp"

namespace {

using app_lib::Answer;
using app_lib::Call;

using gate_test::Gate;
using gate_test::kGuard;
using gate_test::ManualExecutor;

Call make_call(std::string name, std::string args = "{}") {
  Call c;
  c.name = std::move(name);
  c.args_json = std::move(args);
  return c;
}

// The answers each call got, by a label of the test's.
class Answers {
 public:
  app_lib::Responder to(std::string label) {
    return [this, label](Answer a) {
      std::lock_guard<std::mutex> lk(mu_);
      got_[label].push_back(std::move(a));
      cv_.notify_all();
    };
  }
  // Records the answer, then keeps the thread that delivered it until the gate opens.
  app_lib::Responder held(std::string label, Gate& gate) {
    return [this, label, &gate](Answer a) {
      to(label)(std::move(a));
      gate.wait();
    };
  }
  std::vector<Answer> of(const std::string& label) {
    std::lock_guard<std::mutex> lk(mu_);
    return got_[label];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Answer>> got_;
};

class DispatchShutdownTest : public ::testing::Test {
 protected:
  DispatchShutdownTest() {
    bus.attach(std::make_shared<sim::Controller>());
    bus.add_observer([this](const sim::TransferEvent&, const sim::Transfer&) { ++transfers; });
    options.monitor_diag = &diag;
    options.flash_log = &diag;
  }

  tv::VirtualClock clock;
  sim::Bus bus{clock, 1};
  std::atomic<int> transfers{0};
  std::ostringstream diag;
  app_lib::DispatcherOptions options;
  Answers answers;
};

TEST_F(DispatchShutdownTest, ATaskStartedAfterTheDispatcherIsGoneOnlyAnswers) {
  ManualExecutor executor;
  options.executor = &executor;
  auto dispatcher = std::make_unique<app_lib::Dispatcher>(app_lib::Env{bus, clock, nullptr}, options);
  dispatcher->invoke(make_call("get_monitor_data", R"({"bus":1,"address":1})"), answers.to("monitor"));
  dispatcher->invoke(make_call("flash_mva", R"({"bus":1,"address":1,"path":"/nonexistent.mva","options":{}})"),
                     answers.to("flash"));
  ASSERT_EQ(executor.jobs.size(), 2u);
  EXPECT_TRUE(answers.of("monitor").empty());

  dispatcher.reset();
  executor.run_all();

  const std::pair<const char*, const char*> want[] = {
      {"monitor", "Command get_monitor_data was not run: shutting down"},
      {"flash", "Command flash_mva was not run: shutting down"},
  };
  for (const auto& [label, text] : want) {
    const auto got = answers.of(label);
    ASSERT_EQ(got.size(), 1u) << label;
    EXPECT_FALSE(got[0].ok);
    EXPECT_EQ(got[0].body, text);
  }
  EXPECT_EQ(transfers.load(), 0);
}

TEST_F(DispatchShutdownTest, TasksRunThroughTheExecutorTheyAreGiven) {
  ManualExecutor executor;
  options.executor = &executor;
  app_lib::Dispatcher dispatcher(app_lib::Env{bus, clock, nullptr}, options);
  dispatcher.invoke(make_call("get_monitor_data", R"({"bus":1,"address":1})"), answers.to("monitor"));
  // Nothing is read, decoded or sent before the executor runs the task.
  EXPECT_EQ(transfers.load(), 0);
  EXPECT_TRUE(answers.of("monitor").empty());
  EXPECT_EQ(dispatcher.pool_threads(), 0u);
  executor.run_all();
  const auto got = answers.of("monitor");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok) << got[0].body;
  EXPECT_GT(transfers.load(), 0);
}

// On its own pool: the running task and the running inline command finish and
// answer; what waits behind them is answered without running.
TEST_F(DispatchShutdownTest, DestroyingWhileCallsRunAndWaitAnswersEachOnce) {
  Gate held;
  options.pool_threads = 1;
  auto dispatcher = std::make_unique<app_lib::Dispatcher>(app_lib::Env{bus, clock, nullptr}, options);
  const auto cancel = dispatcher->flash_state().cancel;
  // Both stay running until the gate opens: their answers do not return.
  dispatcher->invoke(make_call("get_monitor_data", R"({"bus":1,"address":1})"), answers.held("running task", held));
  // The inline call touches no device: two claims of one interface at once would
  // rightly give "Resource busy" to whichever came second.
  dispatcher->invoke(make_call("list_devices"), answers.held("running inline", held));
  if (!held.wait_for_waiters(2)) {
    held.open();  // never leave the test with the dispatcher held
    FAIL() << "the calls did not start";
  }
  dispatcher->invoke(make_call("get_monitor_data", R"({"bus":1,"address":1})"), answers.to("queued task"));
  dispatcher->invoke(make_call("list_devices"), answers.to("queued inline"));

  std::thread destroyer([&] { dispatcher.reset(); });
  // The destructor has stopped taking work once it asks a flash to stop.
  for (auto give_up = std::chrono::steady_clock::now() + kGuard;
       !cancel->load() && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(cancel->load());
  held.open();
  destroyer.join();

  for (const char* label : {"running task", "running inline"}) {
    const auto got = answers.of(label);
    ASSERT_EQ(got.size(), 1u) << label;
    EXPECT_TRUE(got[0].ok) << label << ": " << got[0].body;
  }
  const std::pair<const char*, const char*> dropped[] = {
      {"queued task", "Command get_monitor_data was not run: shutting down"},
      {"queued inline", "Command list_devices was not run: shutting down"},
  };
  for (const auto& [label, text] : dropped) {
    const auto got = answers.of(label);
    ASSERT_EQ(got.size(), 1u) << label;
    EXPECT_EQ(got[0].body, text);
  }
}

}  // namespace
