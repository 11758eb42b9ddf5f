// tonvale-cli doctor, and the hint after the USB errors it explains.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli_run.hpp"
#include "mva_builder.hpp"

namespace {

namespace fs = std::filesystem;
using tvtest::CliRun;

// Fixing the tag sends this suite's output to cli-doctor.out and cli-doctor.err; each run
// overwrites those of the one before.
CliRun run_cli(const std::string& args) {
  return tvtest::run_cli(args, "cli-doctor");
}

// A root directory for doctor --root, with or without the udev rule.
std::string root_with_rule(bool rule) {
  const fs::path root = tvtest::temp_path(rule ? "root-rule" : "root-bare");
  // Starting from an empty tree makes `rule` alone decide what doctor finds, whatever an earlier
  // run left behind.
  fs::remove_all(root);
  fs::create_directories(root / "etc/udev/rules.d");
  // The rule file holds a lone newline, so the good case below rests on the file being there, not
  // on its text.
  if (rule) std::ofstream(root / "etc/udev/rules.d/70-tonvale.rules") << "\n";
  return root.string();
}

TEST(CliDoctor, ReportsTheDeskAndExitsNonZeroOnAProblem) {
  auto good = run_cli("--simulate doctor --root " + root_with_rule(true));
  EXPECT_EQ(good.exit_code, 0) << good.out << good.err;
  EXPECT_EQ(good.out,
            "libusb: simulated bus\n"
            "udev rule: /etc/udev/rules.d/70-tonvale.rules\n"
            "bus 1 address 1: 8888:0001 controller \"DSP Controller\" at /dev/bus/usb/001/001\n"
            "  open: ok\n"
            "  HID interface 0: no kernel driver\n"
            "  claim: ok\n"
            "no problem found\n");

  auto bare = run_cli("--simulate doctor --root " + root_with_rule(false));
  // The simulated device is the same as in the good run; the missing rule alone turns exit code 0
  // into 1.
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_NE(bare.out.find("udev rule: not installed\n"), std::string::npos) << bare.out;
  EXPECT_NE(bare.out.find("problem: the udev rule 70-tonvale.rules is not installed"), std::string::npos);
  EXPECT_NE(bare.out.find("  advice: install the tonvale package, or from the source tree: sudo install -m 644 "
                          "packaging/linux/70-tonvale.rules /etc/udev/rules.d/"),
            std::string::npos)
      << bare.out;
  EXPECT_NE(bare.out.find("1 problem(s) found\n"), std::string::npos);
}

// The error keeps its exact text, after the window's English for it; the hint
// is one more line after it.
TEST(CliDoctor, HintFollowsAccessAndBusyErrorsOnly) {
  const std::string mva = tvtest::temp_path("doctor-hint.mva");
  // A well-formed image, so the run gets past the file checks and reaches the transfer that fails.
  tvtest::write_file(mva, tvtest::MvaBuilder().version(16).code(0x00010000, 5000).build());
  struct Case {
    const char* error;  // the bootloader's first transfer fails with it
    const char* text;
    const char* hint;  // empty: no hint
  };
  const Case cases[] = {
      {"busy", "Resource busy", "hint: another program or a kernel driver holds the device; run tonvale-cli doctor"},
      {"access", "Access denied (insufficient permissions)",
       "hint: this user may not open the device: install the udev rule (README, \"Install on Linux\") or run "
       "tonvale-cli doctor"},
      {"pipe", "Pipe error", ""},
  };
  for (const auto& c : cases) {
    const std::string script = tvtest::temp_path(std::string("doctor-") + c.error + ".json");
    // For "busy" this writes {"appear_delay_ms": 10, "fault": {"transfer": 0, "error": "busy"}}.
    // The stream is a temporary, closed at the end of the statement, so the script is complete on
    // disk before the CLI reads it.
    std::ofstream(script) << R"({"appear_delay_ms": 10, "fault": {"transfer": 0, "error": ")" << c.error << R"("}})";
    auto r = run_cli("--simulate --sim-script " + script + " flash --bus 1 --address 1 " + mva);
    EXPECT_NE(r.exit_code, 0) << c.error;
    // The last match is taken, so progress or log lines printed earlier cannot stand in for the
    // failure.
    const auto failed = r.err.rfind("flash failed: ");
    ASSERT_NE(failed, std::string::npos) << r.err;
    const std::string tail = r.err.substr(failed);
    const std::string raw_line = "  (" + std::string(c.text) + ")\n";
    const auto raw_at = tail.find(raw_line);
    ASSERT_NE(raw_at, std::string::npos) << tail;
    // Right after the error comes the hint, if any; where the unit ended follows.
    const std::string rest = tail.substr(raw_at + raw_line.size());
    // Without a newline, find gives npos and substr takes the whole remainder.
    const std::string second = rest.substr(0, rest.find('\n'));
    if (std::string(c.hint).empty()) {
      // Searched in the whole remainder, not just the next line, so a hint further down fails the
      // case too.
      EXPECT_EQ(rest.find("hint:"), std::string::npos) << c.error << rest;
    } else {
      EXPECT_EQ(second, c.hint) << c.error;
    }
  }
}

}  // namespace
