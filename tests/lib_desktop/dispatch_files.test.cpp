// A firmware path that is a FIFO without a writer is refused at once on the
// command thread, so the window's other inline commands keep answering.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>

#include "common/messages.hpp"
#include "gate.hpp"
#include "lib_desktop/dispatcher.hpp"
#include "mva_builder.hpp"
#include "sim/bus.hpp"
#include "sim/controller.hpp"

namespace {

using app_lib::Answer;
using app_lib::Call;
using app_lib::json;
using gate_test::kGuard;

TEST(DispatchFiles, AFifoInspectionIsRefusedAndInlineCommandsKeepAnswering) {
  const std::string fifo = tvtest::temp_path("dispatch-fifo.mva");
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  tv::VirtualClock clock;
  sim::Bus bus{clock, 1};
  bus.attach(std::make_shared<sim::Controller>());
  app_lib::Dispatcher dispatcher(app_lib::Env{bus, clock, nullptr}, app_lib::DispatcherOptions{});
  auto later = [&](std::string name, std::string args) {
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    Call call;
    call.name = std::move(name);
    call.args_json = std::move(args);
    dispatcher.invoke(std::move(call), [p](Answer a) { p->set_value(std::move(a)); });
    return f;
  };
  // Inline commands run one at a time: a blocked inspection would hold up the list behind it.
  auto inspected = later("inspect_mva", json({{"path", fifo}}).dump());
  auto listed = later("list_devices", "{}");

  const bool answered = listed.wait_for(kGuard) == std::future_status::ready;
  if (!answered) {
    // Let a blocked reader go, so the dispatcher can be shut down.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  ASSERT_TRUE(answered) << "list_devices waited behind inspect_mva";
  const Answer list = listed.get();
  ASSERT_TRUE(list.ok) << list.body;
  EXPECT_EQ(json::parse(list.body).size(), 1u);
  ASSERT_EQ(inspected.wait_for(kGuard), std::future_status::ready);
  const Answer refused = inspected.get();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, tv::msg::file_unreadable(fifo, tv::msg::kNotRegularFile));
  ::unlink(fifo.c_str());
}

}  // namespace
