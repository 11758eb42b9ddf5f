// The chip script reader (tonvale-cli --sim-script) answers every malformed
// script with a text; it never throws past its caller.
#include "sim/sim_script.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/clock.hpp"
#include "lib_desktop/fleet.hpp"
#include "sim/boot_chip.hpp"
#include "usb/usb.hpp"

namespace {

// Each script must come back as a failed Result with exactly the text in its row. The text names
// the place of the fault by key and index, such as acks["1"].byte, so a reworded message or a
// fault reported at the wrong level fails here too.
TEST(SimScriptReader, MalformedScriptsAreErrorsNotCrashes) {
  // Ten thousand brackets, nested 5000 deep, for the last case. They sit under "comment", and the
  // error expected there is the misspelt "basc" after them, so the reader has to get through the
  // nesting and accept that key before it can give the right answer.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    std::string json;
    const char* error;
  };
  // Several values lie one step past a limit: 18446744073709551616 is 2^64, one more than a 64-bit
  // chunk number holds, and 256 is one more than a byte. 4294967296 is 2^32, which would turn into
  // 0 if it were cut to 32 bits before the check. 1e2 equals 100 but is a floating-point number to
  // the JSON parser, so it is no unsigned integer. 1e999 overflows a double and \xff is not UTF-8,
  // so both fail as JSON, before any key is looked at.
  const Case cases[] = {
      {R"({"acks": {"99999999999999999999999": 0}})",
       "sim script: acks[\"99999999999999999999999\"]: the chunk number is too large"},
      {R"({"acks": {"18446744073709551616": 0}})",
       "sim script: acks[\"18446744073709551616\"]: the chunk number is too large"},
      {R"({"acks": {"-1": 0}})", "sim script: acks[\"-1\"]: the key must be a chunk number"},
      {R"({"acks": {"": 0}})", "sim script: acks[\"\"]: the key must be a chunk number"},
      {R"({"acks": {"1": {"byte": 256}}})", "sim script: acks[\"1\"].byte: 256 is not a byte"},
      {R"({"acks": {"1": {"lenght": 8}}})", "sim script: acks[\"1\"]: unknown key \"lenght\""},
      {R"({"basic": ["5g 55 55 00"]})", "sim script: basic[0]: expected four hex bytes like \"55 55 55 00\""},
      {R"({"basic": ["+5 55 55 00"]})", "sim script: basic[0]: expected four hex bytes like \"55 55 55 00\""},
      {R"({"basic": ["55 55 55 00 00"]})", "sim script: basic[0]: expected four hex bytes like \"55 55 55 00\""},
      {R"({"basic": [[1, 2, 3]]})", "sim script: basic[0]: expected 4 bytes"},
      {R"({"basic": [[1, 2, 3, 1e2]]})", "sim script: basic[0]: expected an unsigned integer"},
      {R"({"basic": [{"flags": 7}]})", "sim script: basic[0].flags: expected four bytes"},
      {R"({"basic": {"flags": "55 55 55 00"}})", "sim script: basic: expected an array"},
      {R"({"fault": {"transfer": 1, "error": 4294967296}})",
       "sim script: fault.error: 4294967296 is not a libusb error code"},
      {R"({"fault": {"transfer": 1, "error": -9999999999}})",
       "sim script: fault.error: -9999999999 is not a libusb error code"},
      {R"({"fault": {"transfer": 1, "error": 0}})", "sim script: fault.error: 0 is not a libusb error code"},
      {R"({"fault": {"transfer": -1}})", "sim script: fault.transfer: expected an unsigned integer"},
      {R"({"fault": {"transfer": 1, "unplug": 1}})", "sim script: fault.unplug: expected true or false"},
      {R"({"fault": []})", "sim script: fault: expected an object"},
      {R"({"appear_delay_ms": 18446744073709551615})",
       "sim script: appear_delay_ms: 18446744073709551615 ms is more than a day"},
      {R"({"return_delay_ms": 1.5})", "sim script: return_delay_ms: expected an unsigned integer"},
      {R"({"product": 5})", "sim script: product: expected a string"},
      {R"({"cancel_at_transfer": "1"})", "sim script: cancel_at_transfer: expected an unsigned integer"},
      {R"({"arrivals": [{"at_ms": 5}]})", "sim script: arrivals[0]: \"at_ms\" and \"port\" are required"},
      {R"({"arrivals": [{"at_ms": 5, "port": "2-1"}]})",
       "sim script: arrivals[0].port: expected a port path on bus 1 such as \"1-4\""},
      {R"({"arrivals": [{"at_ms": 5, "port": "1-0"}]})",
       "sim script: arrivals[0].port: expected a port path on bus 1 such as \"1-4\""},
      {R"({"arrivals": [{"at_ms": 5, "port": "1-4."}]})",
       "sim script: arrivals[0].port: expected a port path on bus 1 such as \"1-4\""},
      {R"({"arrivals": [{"at_ms": -5, "port": "1-4"}]})",
       "sim script: arrivals[0].at_ms: expected an unsigned integer"},
      {R"({"arrivals": [{"at_ms": 5, "port": "1-4", "serial": 7}]})",
       "sim script: arrivals[0].serial: expected a string"},
      {R"({"arrivals": [{"at_ms": 5, "port": "1-4", "bootloader": true}]})",
       "sim script: arrivals[0]: unknown key \"bootloader\""},
      {R"({"removals": [{"at_ms": 5, "port": "1-4", "serial": "x"}]})",
       "sim script: removals[0]: unknown key \"serial\""},
      {R"({"removals": {"at_ms": 5}})", "sim script: removals: expected an array"},
      {"[]", "sim script: script: expected an object"},
      {"", "sim script: not valid JSON"},
      {R"({"basic": [1e999]})", "sim script: not valid JSON"},
      {"{\"product\": \"\xff\"}", "sim script: not valid JSON"},
      {"{\"comment\": " + deep + ", \"basc\": 1}", "sim script: script: unknown key \"basc\""},
  };
  // The ASSERT in this loop leaves the whole test, so the first script that is wrongly accepted
  // also hides the rows after it.
  for (const Case& c : cases) {
    // Cut to 80 characters so that a failure in the deeply nested case does not print all its
    // brackets.
    SCOPED_TRACE(c.json.substr(0, 80));
    // Starts as an error with a text that no row expects. If the parser throws, the assignment
    // never happens and the comparison below fails as well, instead of reading a result left from
    // another row.
    tv::Result<sim::BootScript> s = tv::err("not run");
    EXPECT_NO_THROW(s = sim::parse_boot_script(c.json));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error);
  }
}

// The counterpart of the table above: values that sit on a limit, or are written unusually, must
// still be accepted.
TEST(SimScriptReader, NumbersAtTheirLimitsAreRead) {
  // 18446744073709551615 is 2^64 - 1, the largest chunk and transfer number, and 86400000 ms is 24
  // * 60 * 60 * 1000, exactly the one day that a delay may last. In the raw string \t stays two
  // characters, which JSON then decodes to a tab, so the flags text has a tab between bytes and
  // spaces at both ends.
  auto s = sim::parse_boot_script(R"({
    "basic": ["ff 00 Aa 55", {"flags": " 01\t02 03 04 "}],
    "acks": {"18446744073709551615": 0, "007": 85},
    "fault": {"transfer": 18446744073709551615, "error": -99},
    "appear_delay_ms": 86400000
  })");
  ASSERT_TRUE(s.ok()) << s.error();
  // Hex digits are read in either case: "Aa" gives 0xAA.
  EXPECT_EQ(s->basic[0].flags, (std::array<std::uint8_t, 4>{0xFF, 0x00, 0xAA, 0x55}));
  EXPECT_EQ(s->basic[1].flags, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(s->acks.at(UINT64_MAX).byte, 0);
  // The key "007" is read as decimal 7, leading zeros and all, and the plain number 85 is 0x55.
  EXPECT_EQ(s->acks.at(7).byte, 0x55);
  EXPECT_EQ(s->fault->transfer, UINT64_MAX);
  // -99 is LIBUSB_ERROR_OTHER, the lowest of libusb's error codes.
  EXPECT_EQ(s->fault->code, -99);
  EXPECT_EQ(s->appear_delay.count(), 86400000);
}

}  // namespace

namespace {

// Units plugged in and pulled out by script, on the bus's clock: each shows in
// the device list from its time on, not a moment before.
TEST(SimScriptArrivals, UnitsComeAndGoAtTheirTimesOnTheVirtualClock) {
  // The removal at 1500 ms empties port 1-1, which is what lets the arrival at 3000 ms use it
  // again.
  auto script = sim::parse_boot_script(R"({
    "arrivals": [{"at_ms": 1000, "port": "1-4", "serial": "KL-NEW"},
                 {"at_ms": 2000, "port": "1-5.2", "in_bootloader": true},
                 {"at_ms": 3000, "port": "1-1"}],
    "removals": [{"at_ms": 1500, "port": "1-1"}]})");
  ASSERT_TRUE(script.ok()) << script.error();
  tv::VirtualClock clock;
  sim::FleetBus fb = sim::make_fleet_bus(clock, 2, *script);
  // One entry for each unit, not for each port: the two attached from the start, then the arrivals
  // in script order. That is why 1-1 stands here twice, and its second unit, fifth in the list,
  // shows up below as KL-000005.
  EXPECT_EQ(fb.ports, (std::vector<std::string>{"1-1", "1-2", "1-4", "1-5.2", "1-1"}));
  usb::Context* ctx = nullptr;
  ASSERT_EQ(fb.bus->shared_context(ctx), 0);
  // Takes a time since the clock's start, not a step: going from 999 to 1000 moves the clock by 1
  // ms. Calls must therefore come in rising order of time.
  auto units_at = [&](std::chrono::milliseconds t) {
    clock.advance(t - std::chrono::duration_cast<std::chrono::milliseconds>(clock.now()));
    std::vector<std::string> out;
    for (const auto& u : app_lib::fleet_units(*usb::enumerate(*ctx)))
      out.push_back(u.key.port + (u.in_bootloader ? " boot" : " " + u.key.serial));
    // Sorted by port text, so the expectations do not depend on the order in which the bus lists
    // its devices.
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  using std::chrono::milliseconds;
  EXPECT_EQ(units_at(milliseconds(0)), (V{"1-1 KL-000001", "1-2 KL-000002"}));
  // One millisecond before the first arrival the list is still unchanged; the next line finds the
  // unit at exactly 1000 ms.
  EXPECT_EQ(units_at(milliseconds(999)), (V{"1-1 KL-000001", "1-2 KL-000002"}));
  EXPECT_EQ(units_at(milliseconds(1000)), (V{"1-1 KL-000001", "1-2 KL-000002", "1-4 KL-NEW"}));
  EXPECT_EQ(units_at(milliseconds(1500)), (V{"1-2 KL-000002", "1-4 KL-NEW"}));
  EXPECT_EQ(units_at(milliseconds(2000)), (V{"1-2 KL-000002", "1-4 KL-NEW", "1-5.2 boot"}));
  // Back on the port it left, as a unit of its own with the next serial.
  EXPECT_EQ(units_at(milliseconds(3000)), (V{"1-1 KL-000005", "1-2 KL-000002", "1-4 KL-NEW", "1-5.2 boot"}));
}

}  // namespace
