// Hostile device strings through the real libusb backend: the description
// keeps the device's bytes (a NUL, control characters, the longest string a
// descriptor carries), and the doctor's report, written for a terminal, shows
// them escaped.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/text.hpp"
#include "hostile_strings.hpp"
#include "real_usb.hpp"
#include "sim/controller.hpp"
#include "usb/doctor.hpp"
#include "usb/usb.hpp"

namespace {

using umock::RealUsb;

bool clean(const std::string& out) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (tv::printable(line) != line) return false;
  return true;
}

TEST_F(RealUsb, HostileDeviceStringsKeepTheirBytesAndTheReportShowsThemEscaped) {
  for (const auto& [name, text] : testsupport::hostile_strings()) {
    SCOPED_TRACE(name);
    sim::ControllerConfig cc;
    cc.manufacturer = cc.product = cc.serial = text;
    const std::uint8_t at = bridge.add(std::make_shared<sim::Controller>(cc));
    ASSERT_TRUE(eventually([&](const auto& l) { return has(l, at); }));
    ASSERT_TRUE(shared_sees(at));  // doctor looks on the shared context

    const auto list = listed();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].manufacturer, text);
    EXPECT_EQ(list[0].product, text);
    EXPECT_EQ(list[0].serial, text);

    const std::string shown = tv::printable(text);
    const std::string report = usb::render(usb::doctor(*backend_, {"libusb", "/"}));
    EXPECT_TRUE(clean(report)) << report;
    EXPECT_NE(report.find(shown), std::string::npos) << report;

    bridge.remove(at);
    ASSERT_TRUE(eventually([&](const auto& l) { return !has(l, at); }));
  }
}

}  // namespace
