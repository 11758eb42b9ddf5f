// The page's connected device (the Connection console's link) and the other
// commands aimed at the same unit: meters and one-shot reports speak through
// the open link instead of failing on its claim; a flash or a restart, which
// need the unit to themselves, are refused with words that name the console.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "lib_desktop/dispatcher.hpp"
#include "lib_desktop/monitor.hpp"
#include "lib_desktop/state.hpp"
#include "lib_desktop/usb_commands.hpp"
#include "sim/boot_device.hpp"
#include "sim/bus.hpp"
#include "sim/controller.hpp"

namespace {

using app_lib::Answer;
using app_lib::Call;
using app_lib::json;

constexpr char kConnect[] = R"({"vendorId":34952,"productId":1})";

class ConsoleLinkTest : public ::testing::Test {
 protected:
  ConsoleLinkTest() {
    ctl = bus.attach(std::make_shared<sim::Controller>());
    app_lib::DispatcherOptions o;
    o.temp_dir = ::testing::TempDir();
    o.monitor_diag = &diag;
    o.flash_log = &log;
    dispatcher = std::make_unique<app_lib::Dispatcher>(app_lib::Env{bus, clock, nullptr}, o);
  }
  ~ConsoleLinkTest() override {
    dispatcher.reset();
    EXPECT_EQ(bus.open_handles_total(), 0);
  }
  Answer call(const std::string& name, const std::string& args = "{}") {
    Call c;
    c.name = name;
    c.args_json = args;
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    dispatcher->invoke(std::move(c), [p](Answer a) { p->set_value(std::move(a)); });
    return f.get();
  }
  std::string at(const std::string& more = "") const {
    return R"({"bus":1,"address":)" + std::to_string(ctl.address) + more + "}";
  }

  tv::VirtualClock clock;
  sim::Bus bus{clock, 1};
  sim::DeviceRef ctl;
  std::ostringstream diag, log;
  std::unique_ptr<app_lib::Dispatcher> dispatcher;
};

TEST_F(ConsoleLinkTest, MetersAndOneShotsSpeakThroughTheConsolesLink) {
  ASSERT_EQ(call("hid_request_device", kConnect).body, "true");
  const auto opens = bus.open_count(ctl);

  const std::pair<const char*, std::string> calls[] = {
      {"get_monitor_data", at()},
      {"get_report", at(R"(,"kind":"feature","len":8)")},
      {"get_report", at(R"(,"kind":"input","len":64)")},
      {"send_report", at(R"(,"kind":"output","data":[165,90],"padTo":8)")},
      {"read_report_descriptor", at()},
  };
  for (const auto& [name, args] : calls) {
    const Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args << ": " << a.body;
  }
  EXPECT_EQ(json::parse(call("send_report", at(R"(,"kind":"output","data":[1],"padTo":8)")).body), 8);
  EXPECT_EQ(json::parse(call("read_report_descriptor", at()).body), json(sim::Controller::default_report_descriptor()));
  // No second open: the console's handle carried them all, and it is still there.
  EXPECT_EQ(bus.open_count(ctl), opens);
  EXPECT_EQ(bus.open_handles(ctl), 1);
  EXPECT_EQ(call("hid_check_device").body, "true");

  // Once the console lets go, a meter reading opens the unit for itself and closes it again.
  ASSERT_TRUE(call("hid_disconnect_device").ok);
  EXPECT_TRUE(call("get_monitor_data", at()).ok);
  EXPECT_GT(bus.open_count(ctl), opens);
  EXPECT_EQ(bus.open_handles(ctl), 0);
}

TEST_F(ConsoleLinkTest, AnotherUnitOrAnotherKindIsOpenedAsBefore) {
  auto boot = bus.attach(std::make_shared<sim::BootDevice>());
  ASSERT_EQ(call("hid_request_device", kConnect).body, "true");
  // Another unit: opened for the call, closed after.
  const Answer other =
      call("get_report", R"({"bus":1,"address":)" + std::to_string(boot.address) + R"(,"kind":"feature","len":4})");
  EXPECT_TRUE(other.ok) << other.body;
  EXPECT_EQ(bus.open_handles(boot), 0);

  // The console holding a bootloader does not make it a controller the meters can read.
  ASSERT_TRUE(call("hid_disconnect_device").ok);
  ASSERT_EQ(call("hid_request_device", R"({"vendorId":0,"productId":8772})").body, "true");
  const Answer wrong = call("get_monitor_data", R"({"bus":1,"address":)" + std::to_string(boot.address) + "}");
  ASSERT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.body, "sai loại thiết bị: Unnamed Device 0000:2244 (cần Sdk). SDK = 8888:*, Boot = 0000:2244.");
  EXPECT_EQ(bus.open_handles(boot), 1);
}

TEST_F(ConsoleLinkTest, AFlashOrARestartOfTheHeldUnitIsRefusedNamingTheConsole) {
  ASSERT_EQ(call("hid_request_device", kConnect).body, "true");
  const std::string path = ::testing::TempDir() + "/console-link.mva";  // never read: refused first
  const std::string refused =
      "Disconnect the Connection console first: it holds the device at bus 1 address " + std::to_string(ctl.address);
  const std::pair<const char*, std::string> calls[] = {
      {"flash_mva", at(R"(,"path":")" + path + R"(","options":[true])")},
      {"reset_to_boot", at(R"(,"payloadLen":256)")},
  };
  std::uint64_t transfers = 0;
  bus.add_observer([&](const sim::TransferEvent&, const sim::Transfer&) { ++transfers; });
  for (const auto& [name, args] : calls) {
    const Answer a = call(name, args);
    ASSERT_FALSE(a.ok) << name;
    EXPECT_EQ(a.body, refused) << name;
    EXPECT_EQ(a.kind, tv::ErrorKind::Busy) << name;
  }
  EXPECT_EQ(transfers, 0u);
  EXPECT_EQ(call("hid_check_device").body, "true");

  // Let go: the restart goes through.
  ASSERT_TRUE(call("hid_disconnect_device").ok);
  const Answer reset = call("reset_to_boot", at(R"(,"payloadLen":256)"));
  ASSERT_TRUE(reset.ok) << reset.body;
}

// A meter reading is two transfers (request, answer); a console exchange
// between them would take the answer meant for the meters.
TEST(ConsoleLinkSerial, AMeterReadingHoldsTheLinkForBothOfItsTransfers) {
  tv::VirtualClock clock;
  sim::Bus bus{clock, 1};
  bus.attach(std::make_shared<sim::Controller>());
  app_lib::Env env{bus, clock, nullptr};
  app_lib::UsbState state;
  ASSERT_TRUE(*app_lib::hid_request_device(env, state, 0x8888, 0x0001));
  std::vector<bool> free_during;
  bus.add_hook([&](const sim::TransferEvent&) -> std::optional<sim::Transfer> {
    free_during.push_back(std::async(std::launch::async, [&] {
                            const bool got = state.mu.try_lock();
                            if (got) state.mu.unlock();
                            return got;
                          }).get());
    return std::nullopt;
  });
  std::ostringstream diag;
  const auto m = app_lib::get_monitor_data(env, 1, 1, &diag, &state);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(free_during, std::vector<bool>(2, false));
  state.device.reset();
}

}  // namespace
