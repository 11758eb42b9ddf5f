// One production record per unit, the same for the station's log and the
// CLI's --record: every key present in its place, null when unknown, and the
// outcome said in one word.
#include "lib_desktop/unit_record.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

#include "common/sha256.hpp"
#include "lib_desktop/explain.hpp"
#include "lib_desktop/file_check.hpp"
#include "mva_builder.hpp"
#include "usb/usb.hpp"

namespace {

using app_lib::json;

// Builds the ending of a run under the port and serial it was filed under. It leaves the unit's
// later serial unset, so a record made from it has a null serial_after unless the test fills that
// in.
app_lib::UnitOutcome outcome(tv::Result<proto::FlashReport> report, app_lib::Mode ended) {
  app_lib::UnitOutcome o;
  o.key = {"1-3", "KL-000003"};
  o.report = std::move(report);
  o.ended = ended;
  o.elapsed = std::chrono::milliseconds(10450);
  return o;
}

// Checks a record with a complete context against the bytes and model it was made from. The path
// goes in with its directories and must come out as the bare file name.
TEST(UnitRecord, EveryKeyInItsPlaceWithTheFileAndTheRun) {
  const auto bytes = tvtest::MvaBuilder().version(0x00010205).code(0, 100).build();
  const auto model = *mva::parse(bytes);
  auto c = app_lib::record_context("/line/fw/dsp-1.2.5.mva", bytes, model, {false, true, false});
  c.station = "bench-4";
  c.tool_version = "1.2.5";
  c.operator_name = "Lan";
  // A fixed wall clock makes the time field predictable: 1797279078 leaves 72678 seconds after the
  // last whole UTC day, which is 20:11:18.
  c.wall = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797279078)); };
  auto o = outcome(proto::FlashReport{}, app_lib::Mode::Application);
  o.serial = "KL-000003";
  const json r = app_lib::unit_record(o, c);
  std::vector<std::string> keys;
  // The keys are collected in iteration order and compared as a sequence, so a json type that
  // sorts its keys would fail here even with every key present.
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "time",         "station",     "tool_version", "operator", "work_order", "port",    "serial_before",
                "serial_after", "file",        "size",         "crc",      "sha256",     "version", "chip",
                "options",      "duration_ms", "outcome",      "kind",     "error",      "hint",    "ended"}));
  EXPECT_EQ(r["time"], "2026-12-14T20:11:18Z");
  EXPECT_EQ(r["station"], "bench-4");
  EXPECT_EQ(r["operator"], "Lan");
  // The context was never given a work order, so the key must be there with null rather than be
  // left out.
  EXPECT_EQ(r["work_order"], nullptr);
  EXPECT_EQ(r["file"], "dsp-1.2.5.mva");
  EXPECT_EQ(r["size"], bytes.size());
  EXPECT_EQ(r["crc"], model.crc_computed);
  EXPECT_EQ(r["sha256"], tv::sha256_hex(bytes));
  EXPECT_EQ(r["version"], *app_lib::found_in(bytes, model).version);
  // The three positional flags given to record_context come back by name, which pins their order:
  // dry run, flashboot allowed, flags ignored.
  EXPECT_EQ(r["options"], json::parse(R"({"dry_run":false,"allow_flashboot":true,"ignore_flags":false})"));
  EXPECT_EQ(r["duration_ms"], 10450);
  EXPECT_EQ(r["outcome"], "passed");
  EXPECT_EQ(r["kind"], nullptr);
  EXPECT_EQ(r["ended"], "application");
}

// Walks the ways a run can end. A report is not enough to pass: one that lists a wanted but
// unwritten region counts as failed, with a kind and error made up for the record since there is
// no tv::Error behind it.
TEST(UnitRecord, TheOutcomeKindErrorAndHintOfEachEnding) {
  proto::FlashReport skipped;
  skipped.skipped_wanted = {"Const"};
  const struct {
    const char* name;
    tv::Result<proto::FlashReport> report;
    bool dry_run;
    const char* outcome;
    json kind;
    json error;
    json hint;
  } cases[] = {
      {"passed", proto::FlashReport{}, false, "passed", nullptr, nullptr, nullptr},
      {"rehearsed", proto::FlashReport{}, true, "rehearsed", nullptr, nullptr, nullptr},
      {"usb", tv::err(tv::ErrorKind::Usb, "gone"), false, "failed", "usb", "gone", "hint for gone"},
      {"cancelled", tv::err(tv::ErrorKind::Cancelled, "Upload cancelled"), false, "cancelled", "cancelled",
       "Upload cancelled", "hint for Upload cancelled"},
      {"a region left out", skipped, false, "failed", "skipped",
       "the chip asked for regions that were not written: Const", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_lib::RecordContext ctx;
    ctx.options.dry_run = c.dry_run;
    // This hook echoes the error text, which shows that the hint comes from the error itself. The
    // skipped-region case carries no error to pass in, so its hint stays null even though the hook
    // is set.
    ctx.hint = [](const tv::Error& e) { return std::optional<std::string>("hint for " + e.text); };
    const json r = app_lib::unit_record(outcome(c.report, app_lib::Mode::Bootloader), ctx);
    EXPECT_EQ(r["outcome"], c.outcome);
    EXPECT_EQ(r["kind"], c.kind);
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r["hint"], c.hint);
    // Nothing known of the file or the station: null, never missing.
    EXPECT_EQ(r["station"], nullptr);
    EXPECT_EQ(r["sha256"], nullptr);
    EXPECT_EQ(r["serial_after"], nullptr);
    EXPECT_EQ(r["ended"], "bootloader");
  }
}

}  // namespace

// The window's station and the CLI write the same plain words the window shows.
TEST(UnitRecord, TheHintIsTheExplanationTablesWordsOrNull) {
  const auto bytes = tvtest::MvaBuilder().code(0, 100).build();
  // Here the hint hook is the one record_context installs, not a test's own, so the real
  // explanation table is exercised.
  const auto c = app_lib::record_context("fw.mva", bytes, *mva::parse(bytes), {});
  const tv::Error known = tv::err(tv::ErrorKind::Usb, usb::error_text(LIBUSB_ERROR_PIPE));
  const auto words = app_lib::explain(known.text);
  ASSERT_TRUE(words.has_value());
  const json r = app_lib::unit_record(outcome(tv::Result<proto::FlashReport>(known), app_lib::Mode::Bootloader), c);
  // The hint is the table's text and its action joined by one space.
  EXPECT_EQ(r["hint"], words->text + " " + words->action);
  const json unknown =
      app_lib::unit_record(outcome(tv::Result<proto::FlashReport>(tv::err(tv::ErrorKind::Other, "no table knows this")),
                                   app_lib::Mode::Bootloader),
                           c);
  EXPECT_TRUE(unknown["hint"].is_null());
}
