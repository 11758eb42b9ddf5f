// Hostile device strings through the real libusb backend: the description
// keeps the device's bytes (a NUL, control characters, the longest string a
// descriptor carries), and the doctor's report, written for a terminal, shows
// them escaped.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/text.hpp"
#include "real_usb.hpp"
#include "sim/controller.hpp"
#include "usb/doctor.hpp"
#include "usb/usb.hpp"

namespace {

using namespace std::string_literals;
using umock::RealUsb;

std::vector<std::pair<const char*, std::string>> hostile() {
  std::string longest = std::string(118, 'A') + "\x1b]0;x\x07";
  longest.resize(126, 'Z');
  return {
      {"osc 52 clipboard", "\x1b]52;c;cm0gLXJmIH4=\x07"},
      {"osc 0 title", "\x1b]0;owned\x07"},
      {"csi clear", "\x1b[2J\x1b[H"},
      {"carriage return", "PASS\rFAIL"},
      {"backspaces", "KL-1\b\b\b\bXXXX"},
      {"newline", "one\ntwo"},
      {"nul", "KL-1\0hidden"s},
      {"126 characters", longest},
  };
}

bool clean(const std::string& out) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (tv::printable(line) != line) return false;
  return true;
}

TEST_F(RealUsb, HostileDeviceStringsKeepTheirBytesAndTheReportShowsThemEscaped) {
  for (const auto& [name, text] : hostile()) {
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
