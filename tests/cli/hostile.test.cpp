// Device strings and file names that try to drive the terminal: a clipboard
// write (OSC 52), a window title (OSC 0), a screen clear (CSI), a carriage
// return, backspaces, a newline, a NUL, and a string of the longest length a
// string descriptor carries. Every command that prints them for a person shows
// them escaped; --json keeps the device's bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "cli_run.hpp"
#include "common/text.hpp"
#include "hostile_strings.hpp"
#include "mva_builder.hpp"

namespace {

using json = nlohmann::ordered_json;
using tvtest::CliRun;

// Nothing a terminal acts on: every line holds printable text only.
::testing::AssertionResult clean(const std::string& where, const std::string& out) {
  for (const auto& line : tvtest::lines_of(out)) {
    if (tv::printable(line) != line)
      return ::testing::AssertionFailure()
             << where
             << " wrote a raw control character: " << json(line).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return ::testing::AssertionSuccess();
}

std::string script(const std::string& text, bool in_bootloader = false) {
  json s;
  s["controller"] = {{"manufacturer", text}, {"product", text}, {"serial", text}};
  s["product"] = text;  // the bootloader's
  s["appear_delay_ms"] = 10;
  if (in_bootloader) s["in_bootloader"] = true;
  return tvtest::text_file(in_bootloader ? "cli-hostile-boot.json" : "cli-hostile-app.json", s.dump());
}

const std::string& firmware() {
  static const std::string path = [] {
    const std::string p = tvtest::temp_path("cli-hostile.mva");
    tvtest::write_file(
        p, tvtest::MvaBuilder().version(1).code(0x10000, 4096).constant(0x1F0000, 4096).config(0x1FF000, 4096).build());
    return p;
  }();
  return path;
}

CliRun run(const std::string& args) {
  return tvtest::run_cli("--simulate --virtual-time " + args, "cli-hostile");
}

TEST(CliHostileStrings, EveryCommandEscapesThemForTheTerminal) {
  for (const auto& h : testsupport::hostile_strings()) {
    SCOPED_TRACE(h.name);
    const std::string shown = tv::printable(h.text);
    const std::string app = "--sim-script " + script(h.text) + " ";
    const std::string boot = "--sim-script " + script(h.text, true) + " ";
    struct Command {
      std::string args;
      int exit_code;
      bool shows;  // the escaped string appears in the output
    };
    const Command commands[] = {
        {app + "--sim-controllers 2 list", 0, true},
        {app + "wait --for controller --timeout 0", 0, true},
        {boot + "wait-boot --timeout 0", 0, true},
        {app + "doctor", -1, true},  // its exit status depends on this machine's udev rule
        {app + "reset --serial KL-nobody", 5, true},
        {app + "-v flash " + firmware(), 0, true},
        {app + "-v --sim-controllers 2 flash --all " + firmware(), 0, true},
    };
    for (const auto& c : commands) {
      SCOPED_TRACE(c.args);
      const CliRun r = run(c.args);
      if (c.exit_code >= 0) {
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
      }
      EXPECT_TRUE(clean("stdout", r.out));
      EXPECT_TRUE(clean("stderr", r.err));
      if (c.shows) {
        EXPECT_NE((r.out + r.err).find(shown), std::string::npos) << r.out << r.err;
      }
    }
  }
}

// A NUL or a newline in one device's strings neither cuts the table nor adds rows.
TEST(CliHostileStrings, ListKeepsOneRowPerDeviceAndJsonKeepsTheBytes) {
  for (const auto& h : testsupport::hostile_strings()) {
    SCOPED_TRACE(h.name);
    const std::string app = "--sim-script " + script(h.text) + " --sim-controllers 3 ";
    const CliRun r = run(app + "list");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto rows = tvtest::lines_of(r.out);
    ASSERT_EQ(rows.size(), 4u) << r.out;
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_NE(rows[i].find(tv::printable(h.text)), std::string::npos);

    const CliRun j = run("--json " + app + "list");
    ASSERT_EQ(j.exit_code, 0) << j.err;
    const auto doc = json::parse(j.out);
    ASSERT_EQ(doc["devices"].size(), 3u);
    EXPECT_EQ(doc["devices"][2]["serial"].get<std::string>(), h.text);
    EXPECT_EQ(doc["devices"][2]["manufacturer"].get<std::string>(), h.text);
  }
}

// File names reach the terminal escaped too, in the report and in errors.
TEST(CliHostileStrings, InspectEscapesTheFileName) {
  const std::string dir = tvtest::temp_path("");
  for (const std::string name : {"fw-\x1b]0;owned\x07.mva", "fw-\x1b[2J-\r-\b.mva", "fw-one\ntwo.mva"}) {
    SCOPED_TRACE(json(name).dump());
    const std::string path = dir + "/" + name;
    tvtest::write_file(path, tvtest::MvaBuilder().version(1).code(0x10000, 4096).build());
    const CliRun r = tvtest::run_cli("inspect '" + path + "'", "cli-hostile");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(clean("stdout", r.out));
    EXPECT_NE(r.out.find("File      " + tv::printable(path)), std::string::npos) << r.out;
    const CliRun missing = tvtest::run_cli("inspect '" + path + ".gone'", "cli-hostile");
    EXPECT_EQ(missing.exit_code, 4);
    EXPECT_TRUE(clean("stderr", missing.err));
    EXPECT_NE(missing.err.find(tv::printable(path)), std::string::npos) << missing.err;
    std::remove(path.c_str());
  }
}

}  // namespace
