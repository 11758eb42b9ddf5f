/*
 * Checks the JSON lines that usb::TraceBackend writes while it passes calls on to a simulated bus:
 * one report sent, then one read that the bus is told to fail. The link is opened through the
 * trace's own context, so its transfers pass through the wrapper. The text is parsed only after
 * the inner scope has destroyed the link and the trace.
 */
#include "usb/trace.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/bus.hpp"
#include "sim/controller.hpp"
#include "usb/usb.hpp"

namespace {

using std::chrono::milliseconds;

TEST(UsbTrace, WritesOneJsonLinePerTransfer) {
  tv::VirtualClock clock;
  sim::Bus bus{clock, 2};
  auto at = bus.attach(std::make_shared<sim::Controller>());
  std::ostringstream out;
  {
    usb::TraceBackend trace(bus, clock, out);
    usb::Context* ctx = nullptr;
    ASSERT_EQ(trace.shared_context(ctx), 0);
    clock.advance(milliseconds(1500));
    auto link = usb::Link::open_filtered(*ctx, at.bus, at.address, usb::TargetKind::Sdk);
    ASSERT_TRUE(link.ok());
    const std::uint8_t req[] = {0xA5, 0x5A, 0xF8, 0x00, 0x16};
    ASSERT_TRUE(link->set_report(usb::kReportOutput, req).ok());
    bus.update_faults(at, [](sim::DeviceFaults& f) { f.fail_transfer[1] = LIBUSB_ERROR_PIPE; });
    ASSERT_FALSE(link->get_report(usb::kReportInput, 8).ok());
  }
  std::istringstream lines(out.str());
  std::string l1, l2, extra;
  ASSERT_TRUE(std::getline(lines, l1));
  ASSERT_TRUE(std::getline(lines, l2));
  // Two transfers give two lines; a third would mean that opening the link had been traced too.
  EXPECT_FALSE(std::getline(lines, extra));
  auto a = nlohmann::ordered_json::parse(l1);
  auto b = nlohmann::ordered_json::parse(l2);
  // ordered_json keeps keys in file order, so comparing the dump checks field order as well.
  EXPECT_EQ(a.dump(),
            R"({"time_ms":1500.0,"mono_ms":1500.0,"bus":2,"address":1,"role":"application","vid_pid":"8888:0001",)"
            R"("bm_request_type":33,"b_request":9,"w_value":512,"w_index":0,)"
            R"("w_length":5,"direction":"out","data":"a5 5a f8 00 16","result":5,"error":null})");
  EXPECT_EQ(b["direction"], "in");
  EXPECT_EQ(b["data"], "");
  EXPECT_EQ(b["result"], LIBUSB_ERROR_PIPE);
  EXPECT_EQ(b["error"], "Pipe error");
}

}  // namespace
