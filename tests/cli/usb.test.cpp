/*
 * Runs the command-line program on its simulated bus and checks what a user or a script sees of
 * the USB commands: exit codes, messages, JSON and the transfer trace. Most tests start a run,
 * wait for its end and then examine the captured stdout and stderr. The Ctrl-C test needs a live
 * process to signal, so it forks and executes the program itself and reads its output from files.
 * Virtual time is used where timestamps or timeouts matter.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "cli_run.hpp"
#include "mva_builder.hpp"

namespace {

using tvtest::CliRun;
using tvtest::slurp;

// Adds no flags, so each test must pass --simulate itself and choose between real and virtual
// time.
CliRun run_cli(const std::string& args) {
  return tvtest::run_cli(args, "cli-usb");
}

TEST(CliUsb, ListJsonHoldsTheDeviceListAnswer) {
  auto r = run_cli("--simulate list --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(doc["ok"], true);
  auto j = doc["devices"];
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["vendor_id"], 0x8888);
  EXPECT_EQ(j[0]["address"], 1);
  EXPECT_EQ(j[0]["interfaces"][0]["class"], 3);
  // ordered_json keeps keys in document order, so this checks that bus is printed first. The
  // default json type would sort them and put address ahead.
  EXPECT_EQ(j[0].begin().key(), "bus");

  auto table = run_cli("--simulate list");
  ASSERT_EQ(table.exit_code, 0);
  EXPECT_NE(table.out.find("8888:0001 application"), std::string::npos) << table.out;
}

// The two given bytes are padded with zeros to four, and the trace must show those four bytes and
// a result of 4. In w_value 0x0200 the high byte is the HID report type, 2 for output, and the low
// byte is report ID 0.
TEST(CliUsb, ReportSendIsTracedByteForByte) {
  const std::string trace = tvtest::temp_path("cli-usb-trace.jsonl");
  auto r =
      run_cli("--simulate --usb-trace " + trace + " report send --bus 1 --address 1 --kind output a5 5a --pad-to 4");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "4 bytes sent\n");
  std::istringstream lines(slurp(trace));
  std::string line, last;
  int n = 0;
  while (std::getline(lines, line)) ++n, last = line;
  // One send makes one transfer. This is asserted before parsing because an empty trace would
  // leave no line to parse.
  ASSERT_EQ(n, 1);
  auto j = nlohmann::ordered_json::parse(last);
  EXPECT_EQ(j["data"], "a5 5a 00 00");
  EXPECT_EQ(j["role"], "application");
  EXPECT_EQ(j["vid_pid"], "8888:0001");
  EXPECT_EQ(j["w_value"], 0x0200);
  EXPECT_EQ(j["result"], 4);
}

// Each case runs twice, first for the text on stderr and then with --json for the document on
// stdout. Both runs must give the same exit code.
TEST(CliUsb, ErrorsGoToStderrWithTheirTextAndKind) {
  struct Case {
    const char* args;
    int exit_code;
    const char* kind;
    // Null when only the exit code and kind are checked.
    const char* err;
  };
  const Case cases[] = {
      {"--simulate report get --bus 1 --address 9", 5, "not_found", "không tìm thấy thiết bị tại bus 1 address 9"},
      {"--simulate report get --kind Input", 2, "invalid", "report type không hợp lệ: Input"},
      {"--simulate report send 5z", 2, "invalid", "không phải hex: '5z'"},
      {"--simulate monitor --bus 2 --address 1 --count 1", 5, "not_found",
       "không tìm thấy thiết bị tại bus 2 address 1"},
      {"--simulate monitor --serial KL-999 --count 1", 5, "not_found",
       "no device with serial KL-999 is attached (attached: bus 1 address 1 (application, serial KL-000001))"},
      {"--simulate reset --serial KL-000001 --bus 1 --address 1", 2, "usage", nullptr},
  };
  for (const auto& c : cases) {
    auto r = run_cli(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args;
    if (c.err) {
      // The message must end its line. When stderr has an indented detail line in brackets, the
      // text is expected to close with a bracket: '5z' is then followed by ")" and a newline,
      // otherwise by the newline alone.
      EXPECT_NE(r.err.find(std::string(c.err) + (r.err.find("\n  (") == std::string::npos ? "\n" : ")\n")),
                std::string::npos)
          << c.args << r.err;
    }
    auto j = run_cli(std::string(c.args) + " --json");
    EXPECT_EQ(j.exit_code, c.exit_code) << c.args;
    auto doc = nlohmann::ordered_json::parse(j.out);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["error"]["kind"], c.kind) << c.args;
    if (c.err) {
      EXPECT_EQ(doc["error"]["message"], c.err) << c.args;
    }
  }
}

TEST(CliUsb, MonitorDrawsOneFramePerReading) {
  auto r = run_cli("--simulate monitor --bus 1 --address 1 --count 2 --interval 10");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::size_t frames = 0;
  // Each frame holds "out Mon" once, so counting its occurrences counts the frames.
  for (auto pos = r.out.find("out Mon"); pos != std::string::npos; pos = r.out.find("out Mon", pos + 1)) ++frames;
  EXPECT_EQ(frames, 2u);
  EXPECT_NE(r.out.find("dB reduction"), std::string::npos);
}

TEST(CliUsb, MonitorJsonIsOneLinePerReading) {
  auto r = run_cli("--simulate --virtual-time monitor --count 3 --interval 100 --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = tvtest::lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto j = nlohmann::ordered_json::parse(lines[i]);
    EXPECT_EQ(j["ok"], true);
    // The first reading is at 0, so the three lines carry 0, 100 and 200. Real time could not
    // promise exact values.
    EXPECT_EQ(j["time_ms"], 100 * i);  // virtual time: exactly one interval apart
    EXPECT_TRUE(j["out_mon"].is_number());
    EXPECT_TRUE(j["peak"].is_boolean());
  }
}

// Ctrl-C ends a monitor that runs until stopped: the readings so far stand,
// the stream ends cleanly and the exit status is success.
TEST(CliUsb, MonitorStopsOnCtrlC) {
  const std::string out = tvtest::temp_path("cli-monitor-int.out"), err = tvtest::temp_path("cli-monitor-int.err");
  // Lines left from an earlier run would count as readings before the child has written its own.
  std::remove(out.c_str());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Redirected before execl because open descriptors pass to the new program, whose output then
    // lands in these files.
    std::freopen(out.c_str(), "w", stdout);
    std::freopen(err.c_str(), "w", stderr);
    execl(TONVALE_CLI_PATH, TONVALE_CLI_PATH, "--json", "--simulate", "monitor", "--interval", "10",
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and buffer flushing that the
    // child copied from the test process.
    _exit(127);
  }
  // Waits on readings, not on time.
  bool reading = false;
  // Polls every 10 ms, up to 3000 times, so about 30 seconds at most on a slow machine.
  for (int i = 0; i < 3000 && !reading; ++i) {
    reading = tvtest::lines_of(slurp(out)).size() >= 2;
    if (!reading) usleep(10000);
  }
  ASSERT_TRUE(reading) << slurp(err);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  // False if SIGINT killed the process, so this proves the program caught the signal and left by
  // its own exit.
  ASSERT_TRUE(WIFEXITED(status)) << slurp(err);
  EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(err);
  EXPECT_NE(slurp(err).find("Stopping…"), std::string::npos) << slurp(err);
  // Parsing throws on broken JSON, so a line cut off by the interrupt would fail the test.
  for (const auto& line : tvtest::lines_of(slurp(out))) EXPECT_EQ(nlohmann::ordered_json::parse(line)["ok"], true);
}

// Virtual time keeps the timeouts from costing real seconds. A wait for a bootloader that does not
// appear ends as timeout with 7, but a wait for a serial that is not there ends as not_found with
// 5.
TEST(CliUsb, WaitsEndWithTheirExitCodes) {
  const struct {
    const char* args;
    int exit_code;
    const char* kind;
  } cases[] = {
      {"wait-boot --timeout 0", 7, "timeout"},
      {"wait --for bootloader --timeout 2000", 7, "timeout"},
      {"wait --for controller --serial KL-999 --timeout 500", 5, "not_found"},
      {"wait --for controller --serial KL-000001", 0, nullptr},
      {"wait --for toaster", 2, "usage"},
  };
  for (const auto& c : cases) {
    auto r = run_cli(std::string("--simulate --virtual-time --json ") + c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args;
    auto doc = nlohmann::ordered_json::parse(r.out);
    // A null kind marks the case that succeeds, so ok must be true exactly there.
    EXPECT_EQ(doc["ok"], c.kind == nullptr) << c.args;
    if (c.kind) {
      EXPECT_EQ(doc["error"]["kind"], c.kind) << c.args;
    } else {
      EXPECT_EQ(doc["device"]["serial"], "KL-000001");
    }
  }
}

}  // namespace
