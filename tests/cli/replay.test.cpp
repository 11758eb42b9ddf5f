// Field reports that replay: the sim script's keys at work through the CLI,
// the USB trace (device role, VID:PID, monotonic time, pauses) and the events file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "mva_builder.hpp"

namespace {

using json = nlohmann::ordered_json;
using tvtest::CliRun;
using tvtest::MvaBuilder;

CliRun run_cli(const std::string& args) {
  return tvtest::run_cli(args, "cli-replay");
}

// Code 2 chunks, Const 1 chunk, Config 1 chunk.
const std::string& firmware() {
  static const std::string path = [] {
    const std::string p = tvtest::temp_path("cli-replay.mva");
    tvtest::write_file(p, MvaBuilder().code(0x10000, 2 * 4096).constant(0x1F0000, 4096).config(0x1FF000, 100).build());
    return p;
  }();
  return path;
}

struct Flash {
  CliRun run;
  json doc;
  std::vector<json> trace;
  std::vector<json> events;
};

Flash flash(const std::string& script, const std::string& flags = "") {
  const std::string script_path = tvtest::text_file("cli-replay-script.json", script);
  const std::string trace = tvtest::temp_path("cli-replay-trace.jsonl");
  const std::string events = tvtest::temp_path("cli-replay-events.jsonl");
  Flash f;
  f.run = run_cli("--simulate --virtual-time --json -v --sim-script " + script_path + " --usb-trace " + trace +
                  " --events " + events + " flash " + flags + " " + firmware());
  f.doc = json::parse(f.run.out, nullptr, false);
  for (const auto& l : tvtest::lines_of(tvtest::slurp(trace))) f.trace.push_back(json::parse(l));
  for (const auto& l : tvtest::lines_of(tvtest::slurp(events))) f.events.push_back(json::parse(l));
  return f;
}

std::vector<json> bootloader_transfers(const Flash& f) {
  std::vector<json> out;
  for (const auto& l : f.trace)
    if (l.value("role", "") == "bootloader") out.push_back(l);
  return out;
}

std::string fault(std::size_t transfer, const std::string& error) {
  return R"({"transfer": )" + std::to_string(transfer) + R"(, "error": )" + error + "}";
}

std::size_t count_events(const Flash& f, const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : f.events) n += e["event"] == name;
  return n;
}

// Each trace line says which device it went to; the time lines up with the
// events file, and every pause the job makes is a line of its own, so the
// mandated waits can be checked from a field report.
TEST(CliReplay, TraceNamesTheDeviceAndRecordsEveryPause) {
  Flash f = flash("{}");
  ASSERT_EQ(f.run.exit_code, 0) << f.run.err;
  ASSERT_FALSE(f.trace.empty());
  double last = -1;
  std::size_t app = 0, boot = 0;
  for (const auto& l : f.trace) {
    EXPECT_GE(l["mono_ms"].get<double>(), last) << l;
    last = l["mono_ms"];
    if (l.contains("pause_ms")) continue;
    if (l["role"] == "application") {
      ++app;
      EXPECT_EQ(l["vid_pid"], "8888:0001");
    } else {
      ++boot;
      EXPECT_EQ(l["role"], "bootloader");
      EXPECT_EQ(l["vid_pid"], "0000:2244");
    }
  }
  EXPECT_EQ(app, 2u);  // the reset request and its answer
  EXPECT_GT(boot, 0u);

  // Replay the pacing: every data report of a chunk is followed by a 5 ms pause,
  // and the Code select frame by its erase wait (2 chunks: 6 ms).
  std::size_t reports = 0, paced = 0;
  bool erase_seen = false;
  for (std::size_t i = 0; i + 1 < f.trace.size(); ++i) {
    const json& l = f.trace[i];
    if (l.value("role", "") != "bootloader" || l["direction"] != "out") continue;
    const std::string data = l["data"];
    if (data.rfind("63 6f 64 65 64 61 74 61", 0) == 0) {  // "codedata"
      erase_seen = f.trace[i + 1].value("pause_ms", 0.0) == 6.0;
      continue;
    }
    const bool command = data.rfind("63 78 78 78", 0) == 0 || data.rfind("63 6f 6e 73", 0) == 0 ||
                         data.rfind("63 6e 66 67", 0) == 0 || data.rfind("75 70 69 6e", 0) == 0;
    if (command) continue;
    ++reports;
    paced += f.trace[i + 1].value("pause_ms", 0.0) == 5.0;
  }
  EXPECT_EQ(reports, 4u * 16u);
  EXPECT_EQ(paced, reports);
  EXPECT_TRUE(erase_seen);

  // The events file holds every event of the job, on the same clock.
  EXPECT_EQ(count_events(f, "upload-flags"), 1u);
  EXPECT_EQ(count_events(f, "flash-progress"), 4u);
  EXPECT_GT(count_events(f, "flash-log"), 10u);
  for (const auto& e : f.events) {
    EXPECT_TRUE(e["mono_ms"].is_number());
    EXPECT_TRUE(e["payload"].is_object());
  }
  EXPECT_LE(f.events.front()["mono_ms"].get<double>(), f.trace.back()["mono_ms"].get<double>());
}

TEST(CliReplay, IfaceMovesTheBootloadersHidInterface) {
  Flash f = flash(R"({"iface": 2})");
  ASSERT_EQ(f.run.exit_code, 0) << f.run.err;
  const auto boot = bootloader_transfers(f);
  ASSERT_FALSE(boot.empty());
  for (const auto& l : boot) EXPECT_EQ(l["w_index"], 2) << l;
}

// Several faults, each at its own transfer: a failed finish frame is not an
// error of the job, but the simulated chip never got it and stays in its
// bootloader, so the flash fails as not running; a later fault elsewhere
// still fires on its own.
TEST(CliReplay, FaultsListFiresEachEntry) {
  Flash clean = flash("{}");
  ASSERT_EQ(clean.run.exit_code, 0);
  const std::size_t finish = bootloader_transfers(clean).size() - 1;  // "upinfo" is the chip's last transfer

  const struct {
    std::string faults;
    int exit_code;
    std::string needle;  // in stderr
  } cases[] = {
      {R"("faults": [)" + fault(finish, R"("pipe")") + "]", 10, "Finish cmd ignored (chip rebooting): Pipe error"},
      {R"("faults": [)" + fault(finish, R"("pipe")") + "," + fault(3, "-6") + "]", 6,
       "flash failed: Another program is using the device.\n  Close other tools that use the controller, then try "
       "again.\n  (Resource busy)\n"},
      {R"("fault": )" + fault(finish, R"("pipe")") + R"(, "faults": [)" + fault(9, R"("io")") + "]", 6,
       "flash failed: A USB transfer failed (input/output error).\n  Check the cable and the connection, then try "
       "again.\n  (Input/Output Error)\n"},
  };
  for (const auto& c : cases) {
    Flash f = flash("{" + c.faults + "}");
    EXPECT_EQ(f.run.exit_code, c.exit_code) << c.faults << f.run.err;
    EXPECT_NE(f.run.err.find(c.needle), std::string::npos) << c.faults << f.run.err;
  }
}

// The N-th cancel check of the job, counted in a dry run that sends nothing:
// check 1 is the BASIC command, 2 the Code select, then 17 per chunk (one
// before the chunk, one before each of its 16 reports).
TEST(CliReplay, CancelAtCheckStopsADryRunExactly) {
  const struct {
    int check;
    std::size_t progress;
  } cases[] = {{1, 0}, {3, 0}, {19, 0}, {20, 1}, {36, 1}, {37, 2}};
  for (const auto& c : cases) {
    Flash f = flash(R"({"cancel_at_check": )" + std::to_string(c.check) + "}", "--dry-run");
    EXPECT_EQ(f.run.exit_code, 3) << c.check;
    EXPECT_EQ(f.doc["error"]["message"], "Upload cancelled");
    EXPECT_EQ(count_events(f, "flash-progress"), c.progress) << c.check;
    EXPECT_TRUE(bootloader_transfers(f).empty());
  }
  EXPECT_EQ(run_cli("--simulate --sim-script " +
                    tvtest::text_file("cli-replay-zero.json", R"({"cancel_at_check": 0})") + " flash " + firmware())
                .exit_code,
            2);
}

// Raw reply bytes for BASIC replies and acknowledgements, of any length.
TEST(CliReplay, RawReplyBytes) {
  const std::string zeros8 = "00 00 00 00 00 00 00 00 ";
  const struct {
    std::string script;
    int exit_code;
    std::string message;  // empty: success
    std::vector<std::string> skipped;
  } cases[] = {
      {R"({"basic": [{"bytes": ")" + zeros8 + R"(55 00 00 00"}]})", 0, "", {"Const (cờ tắt)", "Config (cờ tắt)"}},
      {R"({"basic": [{"bytes": ")" + zeros8 + R"(55 55 55"}]})", 6, "phản hồi cxxx chỉ 11 byte, cần >= 12", {}},
      {R"({"acks": {"1": {"bytes": ")" + zeros8 + R"(55"}}})", 0, "", {}},
      {R"({"acks": {"1": {"bytes": [0, 0, 0, 0, 0, 0, 0, 0]}}})", 6, "phản hồi chunk quá ngắn", {}},
      {R"({"acks": {"2": {"bytes": ")" + zeros8 + R"(aa 55"}}})", 6, "Chunk 0 bad ACK: 0xaa", {}},
  };
  for (const auto& c : cases) {
    Flash f = flash(c.script);
    EXPECT_EQ(f.run.exit_code, c.exit_code) << c.script << f.run.err;
    if (c.message.empty()) {
      EXPECT_EQ(f.doc["ok"], true) << c.script;
      EXPECT_EQ(f.doc["skipped"], json(c.skipped)) << c.script;
    } else {
      EXPECT_EQ(f.doc["error"]["message"], c.message) << c.script;
    }
  }
  EXPECT_EQ(run_cli("--simulate --sim-script " +
                    tvtest::text_file("cli-replay-bad.json", R"({"basic": [{"bytes": "5"}]})") + " list")
                .exit_code,
            2);
}

}  // namespace
