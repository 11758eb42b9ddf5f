// One unit, one owner: the Flash panel's job and the station never flash the
// same port at once, and the one refused is told who holds it.
#include "lib_desktop/port_claims.hpp"

#include <gtest/gtest.h>

#include "common/messages.hpp"
#include "lib_desktop/dispatcher.hpp"
#include "lib_desktop/flash_commands.hpp"
#include "mva_builder.hpp"
#include "sim/boot_chip.hpp"

namespace {

using app_lib::Holder;
using app_lib::json;

TEST(PortClaims, EachPortHasOneHolderAtATime) {
  app_lib::PortClaims claims;
  ASSERT_TRUE(claims.claim("1-1", Holder::Flash));
  EXPECT_TRUE(claims.claim("1-1", Holder::Flash));  // the holder again: harmless
  auto refused = claims.claim("1-1", Holder::Station);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.kind(), tv::ErrorKind::Busy);
  EXPECT_EQ(refused.error(), tv::msg::flash_holds("1-1"));
  EXPECT_TRUE(claims.claim("1-2", Holder::Station));  // another port is free
  claims.release("1-1", Holder::Station);             // not the holder: nothing changes
  EXPECT_FALSE(claims.claim("1-1", Holder::Station));
  claims.release("1-1", Holder::Flash);
  EXPECT_TRUE(claims.claim("1-1", Holder::Station));
  auto back = claims.claim("1-1", Holder::Flash);
  EXPECT_EQ(back.error(), tv::msg::station_holds("1-1"));
  {
    app_lib::FlashClaim held(&claims, "1-3");
    ASSERT_TRUE(claims.claim("1-3", Holder::Flash));
  }
  EXPECT_TRUE(claims.claim("1-3", Holder::Station));  // given back when the claim went
}

// The window's flash of a unit the station drives is refused before its reset;
// once the station lets go, the same call flashes it.
TEST(PortClaims, FlashMvaRefusesAUnitTheStationHolds) {
  tv::VirtualClock clock;
  auto fleet = sim::make_fleet_bus(clock, 2);
  const auto file = tvtest::MvaBuilder().version(3).code(0, 9000).constant(0x1F0000, 10).config(0x1FF000, 20).build();
  const auto model = *mva::parse(file);
  const std::string path = tvtest::temp_path("port-claims.mva");
  tvtest::write_file(path, file);
  app_lib::Dispatcher dispatcher(app_lib::Env{*fleet.bus, clock, nullptr});
  app_lib::PortClaims& claims = *dispatcher.flash_state().claims;
  ASSERT_TRUE(claims.claim("1-2", Holder::Station));
  const json args = {{"bus", fleet.at[1].bus},
                     {"address", fleet.at[1].address},
                     {"path", path},
                     {"options", json::object()},
                     {"expect", {{"size", file.size()}, {"crc", model.crc_computed}}}};
  app_lib::Call call;
  call.name = "flash_mva";
  call.args_json = args.dump();
  const auto refused = dispatcher.invoke_sync(call);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.kind, tv::ErrorKind::Busy);
  EXPECT_EQ(refused.body, tv::msg::station_holds("1-2"));
  EXPECT_EQ(fleet.chips[1]->made(), 0u);

  claims.release("1-2", Holder::Station);
  const auto flashed = dispatcher.invoke_sync(call);
  ASSERT_TRUE(flashed.ok) << flashed.body;
  EXPECT_EQ(fleet.chips[1]->made(), 1u);
  // The flash gave the unit back when it ended.
  EXPECT_TRUE(claims.claim("1-2", Holder::Station));
}

}  // namespace
