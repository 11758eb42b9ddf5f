// Where a unit is: followed by its port path, whatever its address, mode or
// serial, even beside other units and a foreign bootloader.
#include "lib_desktop/unit.hpp"

#include <gtest/gtest.h>

#include "sim/boot_device.hpp"
#include "sim/bus.hpp"
#include "sim/controller.hpp"

namespace {

sim::ControllerConfig with_serial(const std::string& serial) {
  sim::ControllerConfig c;
  c.serial = serial;
  return c;
}

TEST(UnitPlace, AUnitIsFollowedByItsPort) {
  tv::VirtualClock clock;
  sim::Bus bus(clock, 1);
  app_lib::Env env{bus, clock, nullptr};
  auto unit = bus.attach_on({2, 3}, std::make_shared<sim::Controller>(with_serial("KL-1")));
  bus.attach_on({4}, std::make_shared<sim::BootDevice>());  // someone else's
  bus.attach_on({2, 1}, std::make_shared<sim::Controller>(with_serial("KL-2")));
  const std::string port = "1-2.3";

  const app_lib::UnitPlace app = app_lib::place_on_port(env, port);
  EXPECT_EQ(app_lib::describe(app), "running its application at bus 1 address 1");
  EXPECT_EQ(app_lib::encode(app).dump(),
            R"({"mode":"application","bus":1,"address":1,"port":"1-2.3","serial":"KL-1"})");

  // It restarts into its bootloader in the same socket: no serial there.
  bus.unplug(unit);
  auto boot = bus.attach_on({2, 3}, std::make_shared<sim::BootDevice>());
  const app_lib::UnitPlace in_boot = app_lib::place_on_port(env, port);
  EXPECT_EQ(app_lib::describe(in_boot), "in its bootloader at bus 1 address 4");
  EXPECT_EQ(in_boot.serial, "");

  bus.unplug(boot);
  const app_lib::UnitPlace gone = app_lib::place_on_port(env, port);
  EXPECT_EQ(app_lib::describe(gone), "not on the bus");
  EXPECT_EQ(app_lib::encode(gone).dump(),
            R"({"mode":"absent","bus":null,"address":null,"port":"1-2.3","serial":null})");

  // Back, read where it is: the wait ends at the first look that sees it.
  bus.attach_on({2, 3}, std::make_shared<sim::Controller>(with_serial("KL-1")));
  const auto before = clock.now();
  const app_lib::UnitPlace back = app_lib::wait_for_return(env, port);
  EXPECT_EQ(back.mode, app_lib::Mode::Application);
  EXPECT_EQ(back.address, 5);
  EXPECT_EQ(back.serial, "KL-1");
  EXPECT_EQ(clock.now(), before);
}

// The return wait looks every 300 ms and gives up after its limit with where the unit was last seen.
TEST(UnitPlace, TheReturnWaitEndsAtItsLimit) {
  tv::VirtualClock clock;
  sim::Bus bus(clock, 1);
  app_lib::Env env{bus, clock, nullptr};
  bus.attach_on({1}, std::make_shared<sim::BootDevice>());
  const auto before = clock.now();
  const app_lib::UnitPlace p = app_lib::wait_for_return(env, "1-1", std::chrono::milliseconds(1000));
  EXPECT_EQ(p.mode, app_lib::Mode::Bootloader);
  EXPECT_EQ(clock.now() - before, std::chrono::milliseconds(1200));
  EXPECT_EQ(app_lib::mode_name(app_lib::Mode::Unknown), std::string("unknown"));
}

}  // namespace
