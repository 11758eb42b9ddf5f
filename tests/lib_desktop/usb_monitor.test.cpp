/*
 * Checks how a monitor response becomes decibel levels, a compressor reading and a peak flag,
 * first on hand-built bytes and then through a simulated controller. The maths tests go from
 * single words up to the whole response, and the JSON test fixes the key order and number format.
 * The command tests run the full path of opening, exchanging, decoding and closing, including its
 * failures. The decoder also writes the raw compressor word to a diagnostic stream, so that text
 * is compared as well.
 */
#include <gtest/gtest.h>
#include <libusb.h>

#include <cmath>
#include <sstream>

#include "lib_desktop/json_usb.hpp"
#include "lib_desktop/monitor.hpp"
#include "sim/boot_device.hpp"
#include "sim/bus.hpp"
#include "sim/controller.hpp"

namespace {

// Builds a response: three marker bytes, a zero, seven level words from offset 4 and the
// compressor word at 32 to 35. Words are little-endian, so 0x01020304 is stored as 04 03 02 01.
// The writes are unchecked, so len must be at least 36.
std::vector<std::uint8_t> response(const std::array<std::uint32_t, 7>& levels, std::int32_t comp,
                                   std::size_t len = 64) {
  std::vector<std::uint8_t> r(len, 0);
  r[0] = 0xA5, r[1] = 0x5A, r[2] = 0xF8;
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  for (std::size_t i = 0; i < 7; ++i) put(4 + 4 * i, levels[i]);
  put(32, static_cast<std::uint32_t>(comp));
  return r;
}

// The word whose level is `db` (rounded to the nearest word).
std::uint32_t word_for(double db) {
  // The inverse of level_db, with 8388607 as 0 dB: -0.49 dB gives about 0.945 of it.
  return static_cast<std::uint32_t>(std::lround(8388607.0 * std::pow(10.0, db / 20.0)));
}

// A level is 20 times the log10 of the word over 8388607, so half of it is about -6.02 dB and
// twice it about +6.02. Zero has no logarithm and gets a fixed -100, which is above the -138.47 of
// word 1, so levels don't strictly rise with the word.
TEST(MonitorMaths, LevelWords) {
  EXPECT_EQ(app_lib::level_db(0), -100.0f);
  EXPECT_EQ(app_lib::level_db(8388607), 0.0f);
  EXPECT_NEAR(app_lib::level_db(4194304), -6.0206f, 1e-4);
  EXPECT_NEAR(app_lib::level_db(16777215), 6.0206f, 1e-4);
  EXPECT_NEAR(app_lib::level_db(1), -138.47f, 1e-2);
  // The word goes through a 32-bit float first: neighbours above 2^24 collapse.
  EXPECT_EQ(app_lib::level_db(16777217), app_lib::level_db(16777216));
  // Floats just below 2^32 are 256 apart, so 0xFFFFFF80 is a tie that rounds up to 2^32, as
  // 0xFFFFFFFF does.
  EXPECT_EQ(app_lib::level_db(0xFFFFFFFF), app_lib::level_db(0xFFFFFF80));
}

// The reduction is how far the word lies below 2147483647: a tenth of it gives 20 dB and half
// about 6.02. The word is signed and negative ones count as no reduction. Zero is special: it
// gives a fixed 100 dB and writes no diagnostic line.
TEST(MonitorMaths, CompressorWord) {
  struct Case {
    std::int32_t word;
    float db;
    const char* line;
  };
  const Case cases[] = {
      {214748365, 20.0f, "gate_state_raw = 214748365\n"},  {1073741824, 6.0206f, "gate_state_raw = 1073741824\n"},
      {2147483647, 0.0f, "gate_state_raw = 2147483647\n"}, {-5, 0.0f, "gate_state_raw = -5\n"},
      {INT32_MIN, 0.0f, "gate_state_raw = -2147483648\n"}, {0, 100.0f, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream diag;
    EXPECT_NEAR(app_lib::comp_reduction_db(c.word, diag), c.db, 1e-4) << c.word;
    EXPECT_EQ(diag.str(), c.line);
  }
}

// The first two levels are inputs and the other five outputs. Only an output above -0.5 dB sets
// the flag, so the cases sit at -0.49 and -0.51 on either side, and full-scale inputs alone leave
// it clear.
TEST(MonitorMaths, PeakComesFromOutputsStrictlyAboveHalfADecibel) {
  const std::uint32_t quiet = word_for(-30);
  struct Case {
    const char* name;
    std::array<std::uint32_t, 7> levels;
    bool peak;
  };
  const Case cases[] = {
      {"out_l at -0.49 dB", {quiet, quiet, word_for(-0.49), quiet, quiet, quiet, quiet}, true},
      {"out_mon at -0.49 dB", {quiet, quiet, quiet, quiet, quiet, quiet, word_for(-0.49)}, true},
      {"out_sub above full scale", {quiet, quiet, quiet, quiet, 0xFFFFFFFF, quiet, quiet}, true},
      {"out_l at -0.51 dB", {quiet, quiet, word_for(-0.51), quiet, quiet, quiet, quiet}, false},
      {"full-scale inputs only", {8388607, 8388607, quiet, quiet, quiet, quiet, quiet}, false},
      {"silence", {0, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    std::ostringstream diag;
    auto m = app_lib::decode_monitor_response(response(c.levels, 0), diag);
    ASSERT_TRUE(m.ok()) << c.name;
    EXPECT_EQ(m->peak, c.peak) << c.name;
  }
}

TEST(MonitorMaths, ResponseShapeAndFields) {
  std::ostringstream diag;
  // 37 bytes is the shortest response accepted, one more than the words themselves fill. The
  // levels all differ, so two swapped fields would show.
  auto full = response({1, 2, 3, 4, 5, 6, 8388607}, 214748365, 37);
  auto m = app_lib::decode_monitor_response(full, diag);
  ASSERT_TRUE(m.ok());
  const float expect[] = {app_lib::level_db(1),
                          app_lib::level_db(2),
                          app_lib::level_db(3),
                          app_lib::level_db(4),
                          app_lib::level_db(5),
                          app_lib::level_db(6),
                          0.0f};
  const float got[] = {m->in_l, m->in_r, m->out_l, m->out_r, m->out_sub, m->out_cen, m->out_mon};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], expect[i]) << i;
  EXPECT_NEAR(m->comp_reduction, 20.0f, 1e-4);
  EXPECT_TRUE(m->peak);

  // Each is refused for its own reason: one byte too short, a wrong third marker byte, and no
  // bytes at all, where the length must be checked before anything is indexed.
  const std::vector<std::vector<std::uint8_t>> invalid = {
      response({}, 0, 36),
      [] {
        auto r = response({}, 0);
        r[2] = 0xF7;
        return r;
      }(),
      {},
  };
  for (const auto& r : invalid) {
    auto bad = app_lib::decode_monitor_response(r, diag);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Invalid monitor response");
  }
}

// Floats must print in their shortest form: widening 0.1f to double first would give
// 0.10000000149011612 instead of 0.1.
TEST(MonitorJson, KeysInOrderAndShortestFloats) {
  app_lib::MonitorData m{0.0f, -100.0f, app_lib::level_db(4194304), 1.5f, -0.25f, 0.1f, 2.0f, 100.0f, true};
  EXPECT_EQ(app_lib::encode(m).dump(),
            R"({"in_l":0.0,"in_r":-100.0,"out_l":-6.020599,"out_r":1.5,"out_sub":-0.25,"out_cen":0.1,)"
            R"("out_mon":2.0,"comp_reduction":100.0,"peak":true})");
}

class MonitorCommand : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(bus.open_handles_total(), 0);
    EXPECT_EQ(bus.claimed_interfaces_total(), 0);
  }
  tv::VirtualClock clock;
  sim::Bus bus{clock, 4};
  app_lib::Env env{bus, clock, nullptr};
};

TEST_F(MonitorCommand, ReadsTheController) {
  auto model = std::make_shared<sim::Controller>();
  sim::Meters meters;
  meters.levels = {8388607, 4194304, 0, 0, 0, 0, 16777215};
  // A negative word reads as 0 dB of reduction but still appears in the diagnostic text, which
  // shows that the signed value survives the trip.
  meters.comp = -1;
  model->set_meters(meters);
  auto at = bus.attach(model);
  std::ostringstream diag;
  auto m = app_lib::get_monitor_data(env, at.bus, at.address, &diag);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->in_l, 0.0f);
  EXPECT_NEAR(m->in_r, -6.0206f, 1e-4);
  EXPECT_EQ(m->out_l, -100.0f);
  EXPECT_NEAR(m->out_mon, 6.0206f, 1e-4);
  EXPECT_EQ(m->comp_reduction, 0.0f);
  EXPECT_TRUE(m->peak);
  EXPECT_EQ(diag.str(), "gate_state_raw = -1\n");
  EXPECT_EQ(model->monitor_requests(), 1);
}

TEST_F(MonitorCommand, Failures) {
  auto boot = bus.attach(std::make_shared<sim::BootDevice>());
  auto ctl = bus.attach(std::make_shared<sim::Controller>());
  int transfers = 0;
  bus.add_observer([&](const sim::TransferEvent&, const sim::Transfer&) { ++transfers; });
  std::ostringstream diag;

  auto wrong = app_lib::get_monitor_data(env, boot.bus, boot.address, &diag);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "sai loại thiết bị: Unnamed Device 0000:2244 (cần Sdk). SDK = 8888:*, Boot = 0000:2244.");
  // The boot device is turned away by its ids alone, before anything is sent to it.
  EXPECT_EQ(transfers, 0);

  struct Case {
    std::map<std::uint64_t, int> fail;
    std::optional<std::size_t> short_in;
    std::string error;
  };
  const Case cases[] = {
      {{{1, LIBUSB_ERROR_TIMEOUT}}, std::nullopt, "Operation timed out"},
      {{{2, LIBUSB_ERROR_PIPE}}, std::nullopt, "Pipe error"},
      {{}, 36, "Invalid monitor response"},
  };
  for (const auto& c : cases) {
    // Both fault fields are set every time, so that one case's fault doesn't carry over into the
    // next.
    bus.update_faults(ctl, [&](sim::DeviceFaults& f) {
      f.fail_transfer = c.fail;
      f.short_in = c.short_in;
    });
    auto r = app_lib::get_monitor_data(env, ctl.bus, ctl.address, &diag);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(bus.open_handles(ctl), 0);
  }
  // The compressor line is written only for a response that passes the shape check, so none of
  // these failures leaves text behind.
  EXPECT_EQ(diag.str(), "");
}

}  // namespace
