// Choosing the device a command acts on, on a simulated bus holding several devices.
#include "cli/target.hpp"

#include <gtest/gtest.h>

#include "sim/boot_device.hpp"
#include "sim/bus.hpp"
#include "sim/controller.hpp"

namespace {

// Other settings keep their defaults, so the controllers in these tests differ by serial alone.
sim::ControllerConfig with_serial(const std::string& serial) {
  sim::ControllerConfig c;
  c.serial = serial;
  return c;
}

// The bus refers to the clock and env to both, so the clock must be declared first and is
// destroyed last. Each test gets a new fixture, and its devices take addresses 1, 2, 3 in the
// order they are attached.
class CliTarget : public ::testing::Test {
 protected:
  tv::VirtualClock clock;
  sim::Bus bus{clock, 1};
  app_lib::Env env{bus, clock, nullptr};

  // Leaves the bus and address unset, so the serial alone decides.
  cli::TargetOptions serial(const std::string& s) {
    cli::TargetOptions t;
    t.serial = s;
    return t;
  }
};

// With no options an empty bus gives NotFound, and a single device is taken without asking.
TEST_F(CliTarget, NoChoiceTakesTheOnlyDevice) {
  EXPECT_EQ(cli::resolve_target(env, {}).kind(), tv::ErrorKind::NotFound);
  EXPECT_EQ(cli::resolve_target(env, {}).error(), "no controller or bootloader is attached");
  bus.attach(std::make_shared<sim::Controller>(with_serial("KL-1")));
  auto t = cli::resolve_target(env, {});
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->address, 1);
  ASSERT_TRUE(t->dev);
  EXPECT_EQ(t->dev->serial, "KL-1");
}

// Two controllers share a serial and a bootloader sits between them. Without options all three are
// candidates. With KL-1 only addresses 1 and 3 remain, and the advice drops --serial because it
// cannot tell them apart.
TEST_F(CliTarget, AmbiguityListsTheCandidates) {
  bus.attach(std::make_shared<sim::Controller>(with_serial("KL-1")));
  bus.attach(std::make_shared<sim::BootDevice>());
  bus.attach(std::make_shared<sim::Controller>(with_serial("KL-1")));
  auto any = cli::resolve_target(env, {});
  EXPECT_EQ(any.kind(), tv::ErrorKind::Invalid);
  EXPECT_EQ(any.error(),
            "3 devices are attached; choose one with --serial or --bus/--address: bus 1 address 1 (application, "
            "serial KL-1); bus 1 address 2 (bootloader); bus 1 address 3 (application, serial KL-1)");
  auto twice = cli::resolve_target(env, serial("KL-1"));
  EXPECT_EQ(twice.kind(), tv::ErrorKind::Invalid);
  EXPECT_EQ(twice.error(),
            "2 devices have serial KL-1; choose one with --bus/--address: bus 1 address 1 (application, serial KL-1); "
            "bus 1 address 3 (application, serial KL-1)");
}

// KL-2 was attached second, so it has address 2. An unknown serial is NotFound, and the message
// lists what is attached so the user can correct it.
TEST_F(CliTarget, SerialPicksOneOfSeveral) {
  bus.attach(std::make_shared<sim::Controller>(with_serial("KL-1")));
  bus.attach(std::make_shared<sim::Controller>(with_serial("KL-2")));
  auto t = cli::resolve_target(env, serial("KL-2"));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->address, 2);
  auto none = cli::resolve_target(env, serial("KL-3"));
  EXPECT_EQ(none.kind(), tv::ErrorKind::NotFound);
  EXPECT_EQ(none.error(),
            "no device with serial KL-3 is attached (attached: bus 1 address 1 (application, serial KL-1); bus 1 "
            "address 2 (application, serial KL-2))");
}

// The bus is empty, yet 4 and 7 come back unchanged with success: resolving an explicit pair does
// not require a device to be there.
TEST_F(CliTarget, BusAndAddressAreTakenAsGiven) {
  cli::TargetOptions t;
  t.bus = 4;
  t.address = 7;
  auto r = cli::resolve_target(env, t);  // nothing attached: the command itself reports what it finds
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->bus, 4);
  EXPECT_EQ(r->address, 7);
}

}  // namespace
