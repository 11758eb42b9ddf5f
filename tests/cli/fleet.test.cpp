// tonvale-cli flash with several simulated units: one JSON line per unit and a
// summary, the production record, the worst unit's exit code, selection by
// port and serial.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "cli_run.hpp"
#include "mva_builder.hpp"

namespace {

using json = nlohmann::ordered_json;
using tvtest::CliRun;

// The static local runs its lambda on the first call only, so the image is written once per
// process and later calls get the same path. The base name matters: the record test expects to
// find cli-fleet.mva in the "file" field.
const std::string& firmware() {
  static const std::string path = [] {
    const std::string p = tvtest::temp_path("cli-fleet.mva");
    tvtest::write_file(p, tvtest::v125_mva());
    return p;
  }();
  return path;
}

// Builds the command line from global options first, because args starts with the subcommand. Each
// piece ends in a space so that the next can be appended directly. An empty script means no
// --sim-script option, which leaves the simulated units without faults.
CliRun fleet(int units, const std::string& args, const std::string& script = "") {
  std::string cmd = "--json --simulate --virtual-time --sim-controllers " + std::to_string(units) + " ";
  if (!script.empty()) cmd += "--sim-script " + tvtest::text_file("cli-fleet-script.json", script) + " ";
  return tvtest::run_cli(cmd + args, "cli-fleet");
}

// Keeps the lines in output order, so the summary can be found at the last index. json::parse
// throws on a line that is not JSON, so plain text mixed into the --json output fails the calling
// test.
std::vector<json> json_lines(const std::string& out) {
  std::vector<json> docs;
  for (const auto& line : tvtest::lines_of(out)) docs.push_back(json::parse(line));
  return docs;
}

// Calls run_cli directly because fleet() always adds --json, and the first half needs the table
// meant for people.
TEST(CliFleet, ListShowsEachUnitsPortPath) {
  auto r = tvtest::run_cli("--simulate --sim-controllers 3 list", "cli-fleet");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("PORT"), std::string::npos);
  // The spacing is part of the check: the port is padded to ten characters before the id, so "1-1"
  // is followed by seven spaces.
  for (const char* row : {"1-1       8888:0001", "1-2       8888:0001", "1-3       8888:0001"})
    EXPECT_NE(r.out.find(row), std::string::npos) << r.out;
  auto j = tvtest::run_cli("--json --simulate --sim-controllers 2 list", "cli-fleet");
  const auto doc = json::parse(j.out);
  EXPECT_EQ(doc["devices"][1]["port"], "1-2");
  EXPECT_EQ(doc["devices"][1]["serial"], "KL-000002");
}

TEST(CliFleet, AllUnitsOneLineEachThenASummaryAndARecord) {
  const std::string record = tvtest::temp_path("cli-fleet-record.jsonl");
  // --record appends, so a file left by an earlier run would upset the line counts below.
  std::remove(record.c_str());
  auto r = fleet(3, "flash --all --record " + record + " " + firmware());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto docs = json_lines(r.out);
  // Three unit lines plus the summary. This has to be an ASSERT, since the code below indexes up
  // to docs[3].
  ASSERT_EQ(docs.size(), 4u) << r.out;
  // A set, because the order in which the units finish is not part of the contract; only the
  // summary has a fixed place, at the end.
  std::set<std::string> ports;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(docs[i]["ok"].get<bool>());
    EXPECT_EQ(docs[i]["ended"], "application");
    EXPECT_TRUE(docs[i]["written"]["code"].get<bool>());
    ports.insert(docs[i]["unit"]["port"].get<std::string>());
  }
  EXPECT_EQ(ports, (std::set<std::string>{"1-1", "1-2", "1-3"}));
  EXPECT_TRUE(docs[3]["ok"].get<bool>());
  EXPECT_EQ(docs[3]["summary"]["units"], 3);
  EXPECT_EQ(docs[3]["summary"]["succeeded"], 3);

  const auto lines = json_lines(tvtest::slurp(record));
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_EQ(l["outcome"], "passed");
    EXPECT_TRUE(l["error"].is_null());
    // The record holds the base name of the image, not the temporary path that was passed in.
    EXPECT_EQ(l["file"], "cli-fleet.mva");
    // A SHA-256 digest is 32 bytes, so its hexadecimal text has 64 characters.
    EXPECT_EQ(l["sha256"].get<std::string>().size(), 64u);
    EXPECT_FALSE(l["tool_version"].is_null());
    EXPECT_FALSE(l["station"].is_null());
    EXPECT_TRUE(l["time"].get<std::string>().ends_with("Z"));
    EXPECT_FALSE(l["options"]["dry_run"].get<bool>());
  }
  // A second run appends.
  ASSERT_EQ(fleet(2, "flash --port 1-2 --record " + record + " " + firmware()).exit_code, 0);
  // Three lines from the first run plus one from the second, where --port 1-2 picks one of the two
  // attached units: 3 + 1 = 4.
  EXPECT_EQ(tvtest::lines_of(tvtest::slurp(record)).size(), 4u);
}

// Each unit's line names its regions as a single unit's document does.
TEST(CliFleet, DryRunLinesSayWhatWouldBeWritten) {
  auto r = fleet(2, "flash --all --dry-run " + firmware());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto docs = json_lines(r.out);
  ASSERT_EQ(docs.size(), 3u) << r.out;
  for (std::size_t i = 0; i < 2; ++i) {
    // A rehearsed unit ends in its bootloader, whereas the real flash in the test above ends in
    // the application.
    EXPECT_EQ(docs[i]["ended"], "bootloader");
    EXPECT_FALSE(docs[i].contains("written"));
    // docs is const, and operator[] on a const object must not be given a missing key. value()
    // returns null instead, so a missing "would_write" shows up as an ordinary mismatch.
    EXPECT_EQ(docs[i].value("would_write", json()),
              json::parse(R"({"flashboot":false,"code":true,"const":true,"config":true})"));
  }
  EXPECT_EQ(docs[2]["dry_run"], true);
}

// The script targets the unit on port 1-2 only; the exit code is the worst unit's.
TEST(CliFleet, ExitCodeIsTheMostSevereUnitCode) {
  struct Case {
    const char* name;
    std::string script;
    int exit_code;
    const char* kind;  // of unit 1-2
    const char* ended;
  };
  // The kind and the exit code alone do not tell the rows apart. A pipe error and an unplugged
  // cable both give 6 and "usb", but the first leaves the unit in its bootloader and the second
  // leaves it absent. In the same way "nothing asked" and "never back" share 10 and "not_running"
  // and differ only in where the unit ended.
  const Case cases[] = {
      {"transfer error", R"({"port": "1-2", "fault": {"transfer": 30, "error": "pipe"}})", 6, "usb", "bootloader"},
      {"unplugged", R"({"port": "1-2", "fault": {"transfer": 30, "unplug": true}})", 6, "usb", "absent"},
      {"cancelled", R"({"port": "1-2", "cancel_at_check": 3})", 3, "cancelled", "bootloader"},
      {"no bootloader", R"({"port": "1-2", "appears_after_reset": false})", 7, "timeout", "absent"},
      {"nothing asked", R"({"port": "1-2", "basic": ["00 00 00 00"]})", 10, "not_running", "bootloader"},
      {"never back", R"({"port": "1-2", "return_delay_ms": 60000})", 10, "not_running", "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fleet(3, "flash --all " + firmware(), c.script);
    // The other two units succeed, so a run that reported the first or the last unit's code
    // instead of the worst could return 0 here.
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    const auto docs = json_lines(r.out);
    ASSERT_EQ(docs.size(), 4u) << r.out;
    int ok = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      // The failing unit is looked up by its port, because its line may come before or after those
      // of the healthy units.
      if (docs[i]["unit"]["port"] == "1-2") {
        EXPECT_EQ(docs[i]["error"]["kind"], c.kind);
        EXPECT_EQ(docs[i]["ended"], c.ended);
      } else {
        // Adds 1 for each healthy unit that reports ok. The total must be 2, which shows that the
        // fault on 1-2 did not stop its neighbours.
        ok += docs[i]["ok"].get<bool>();
      }
    }
    EXPECT_EQ(ok, 2);
    EXPECT_EQ(docs[3]["summary"]["failed"], 1);
  }
}

TEST(CliFleet, SelectionByPortAndSerial) {
  // The two options add up rather than narrow each other: 1-4 is chosen by port, and KL-000002 is
  // the unit on 1-2. Two of the four units are flashed, giving two unit lines and a summary.
  auto r = fleet(4, "flash --port 1-4 --serial KL-000002 " + firmware());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto docs = json_lines(r.out);
  ASSERT_EQ(docs.size(), 3u);
  std::set<std::string> ports{docs[0]["unit"]["port"], docs[1]["unit"]["port"]};
  EXPECT_EQ(ports, (std::set<std::string>{"1-2", "1-4"}));

  // The first two rows name a unit that is not attached and give 5; in the second, the valid
  // KL-000001 does not rescue the selection. The third names one unit twice, by port and by
  // serial, and is a usage error, 2. The first element spells out std::pair so that the type of
  // the whole list can be deduced.
  for (const auto& [args, code] : {std::pair{std::string("--port 1-9"), 5},
                                   {"--serial KL-000009 --serial KL-000001", 5},
                                   {"--port 1-1 --serial KL-000001", 2}}) {
    SCOPED_TRACE(args);
    auto bad = fleet(2, "flash " + args + " " + firmware());
    EXPECT_EQ(bad.exit_code, code) << bad.out;
  }
}

TEST(CliFleet, PlainLinesWithoutATerminal) {
  auto r = tvtest::run_cli("--simulate --virtual-time --sim-controllers 2 flash --all " + firmware(), "cli-fleet");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("1-1 KL-000001: flashing"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1-2 KL-000002: Code written"), std::string::npos) << r.err;
  // ESC followed by "[" starts a terminal control sequence. None may appear, since the captured
  // stderr is not a terminal.
  EXPECT_EQ(r.err.find("\033["), std::string::npos);
  EXPECT_NE(r.out.find("2 units in"), std::string::npos) << r.out;
}

// Ctrl-C once every unit is writing: all of them stop at their next check,
// stay in their bootloaders, and the run exits with the cancelled code.
TEST(CliFleet, CtrlCCancelsEveryUnit) {
  const std::string fw = tvtest::temp_path("cli-fleet-long.mva");
  // 64 chunks of 4096 bytes make the flash long enough to interrupt. At the 80 ms of pacing per
  // chunk counted in the estimate test of mva_info.test.cpp, that is about 5.1 s. The command line
  // below leaves out --virtual-time for the same reason.
  tvtest::write_file(fw, tvtest::MvaBuilder().version(1).code(0x10000, 64 * 4096).build());
  const std::string out = tvtest::temp_path("cli-fleet-int.out"), err = tvtest::temp_path("cli-fleet-int.err");
  // The loop below polls this file. Progress lines left by an earlier run would satisfy it at
  // once, and the signal would be sent before the units are writing.
  std::remove(err.c_str());
  // run_cli only returns once the command has ended, but this test needs the process id while it
  // is still running. With fork and execl there is no shell in between, so the signal goes to the
  // CLI itself.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::freopen(out.c_str(), "w", stdout);
    std::freopen(err.c_str(), "w", stderr);
    execl(TONVALE_CLI_PATH, TONVALE_CLI_PATH, "--json", "--simulate", "--sim-controllers", "3", "flash", "--all",
          fw.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process, and 127 cannot be mistaken for the expected 3.
    _exit(127);
  }
  // Waits on progress lines, not on time: the units are all writing once each has written a chunk.
  bool writing = false;
  // Gives up after 3000 rounds of 10 ms, about 30 s, so a CLI that never starts writing cannot
  // hang the test.
  for (int i = 0; i < 3000 && !writing; ++i) {
    const std::string e = tvtest::slurp(err);
    writing = e.find("1-1 KL-000001: flashing") != std::string::npos &&
              e.find("1-2 KL-000002: flashing") != std::string::npos &&
              e.find("1-3 KL-000003: flashing") != std::string::npos;
    if (!writing) usleep(10000);
  }
  ASSERT_TRUE(writing) << tvtest::slurp(err);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  // Holds only if the CLI handles SIGINT and exits by itself. Under the default action the signal
  // would end the process, and there would be no exit status to compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << tvtest::slurp(err);
  // Read after waitpid, when the child has ended and its output is complete.
  const auto docs = json_lines(tvtest::slurp(out));
  ASSERT_EQ(docs.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(docs[i]["error"]["kind"], "cancelled") << docs[i].dump();
    EXPECT_EQ(docs[i]["ended"], "bootloader");
  }
  EXPECT_EQ(docs[3]["summary"]["failed"], 3);
}

// A rehearsal is never a success that wrote something.
TEST(CliFleet, DryRunIsARehearsalInEveryOutput) {
  const std::string record = tvtest::temp_path("cli-fleet-dry.jsonl");
  std::remove(record.c_str());
  auto h = tvtest::run_cli(
      "--simulate --virtual-time --sim-controllers 2 flash --all --dry-run --record " + record + " " + firmware(),
      "cli-fleet");
  ASSERT_EQ(h.exit_code, 0) << h.err;
  EXPECT_NE(h.out.find("DRY RUN — 2 units in "), std::string::npos) << h.out;
  EXPECT_NE(h.out.find(": 2 rehearsed, 0 failed; nothing was written"), std::string::npos) << h.out;
  EXPECT_NE(h.err.find("1-1 KL-000001: Code: would write 8.0 KiB (DRY RUN)"), std::string::npos) << h.err;
  // Searches both streams for the wording of a real flash, so a rehearsal cannot be misread as one
  // by somebody who sees only part of the output.
  for (const std::string& all : {h.out, h.err}) {
    EXPECT_EQ(all.find("succeeded"), std::string::npos) << all;
    EXPECT_EQ(all.find("Code written"), std::string::npos) << all;
  }
  for (const auto& l : json_lines(tvtest::slurp(record))) EXPECT_EQ(l["outcome"], "rehearsed");
  // Also backs up the loop above, which would pass without checking anything if the record were
  // empty.
  EXPECT_EQ(tvtest::lines_of(tvtest::slurp(record)).size(), 2u);

  auto j = fleet(2, "flash --all --dry-run " + firmware());
  const auto docs = json_lines(j.out);
  ASSERT_EQ(docs.size(), 3u);
  // Compares the whole object, so a "succeeded" key next to "rehearsed" would fail too.
  EXPECT_EQ(docs[2]["summary"], json::parse(R"({"units":2,"rehearsed":2,"failed":0})"));
}

// No unit selected is "not found", never an empty pass; --record alone takes the one unit attached.
TEST(CliFleet, NoUnitIsNotFoundAndRecordAloneFlashesTheOneUnit) {
  for (const std::string& args : {std::string("flash --all "),
                                  std::string("flash --record ") + tvtest::temp_path("cli-fleet-none.jsonl") + " "}) {
    SCOPED_TRACE(args);
    auto r = fleet(0, args + firmware());
    EXPECT_EQ(r.exit_code, 5) << r.out;
    // Parsing the entire output as one document also proves that no unit line or summary comes
    // with the error.
    EXPECT_EQ(json::parse(r.out)["error"]["kind"], "not_found");
  }
  const std::string record = tvtest::temp_path("cli-fleet-one.jsonl");
  std::remove(record.c_str());
  auto one = fleet(1, "flash --record " + record + " " + firmware());
  ASSERT_EQ(one.exit_code, 0) << one.err;
  const auto lines = json_lines(tvtest::slurp(record));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "passed");
  EXPECT_EQ(lines[0]["serial_before"], "KL-000001");
  // With two units attached and no selection the CLI does not pick one itself; it reports a usage
  // error.
  EXPECT_EQ(fleet(2, "flash --record " + record + " " + firmware()).exit_code, 2);
}

// A unit found in its bootloader is recorded with the serial read when it is back.
TEST(CliFleet, RecoveryUnitIsRecordedWithTheSerialReadAfterTheFlash) {
  const std::string record = tvtest::temp_path("cli-fleet-recovery.jsonl");
  std::remove(record.c_str());
  auto r = fleet(2, "flash --all --record " + record + " " + firmware(), R"({"port": "1-2", "in_bootloader": true})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const auto& l : json_lines(tvtest::slurp(record))) {
    if (l["port"] != "1-2") continue;
    // The unit starts in its bootloader, so no serial is known before the flash and the field is
    // null, not an empty string.
    EXPECT_EQ(l["serial_before"], nullptr);
    EXPECT_EQ(l["serial_after"], "KL-000002");
    EXPECT_EQ(l["ended"], "application");
  }
}

}  // namespace

namespace {

// --watch: the units attached at the start and those plugged in later, each
// once, until --count units have ended; the summary and the worst exit code
// as with --all.
TEST(CliWatch, FlashesAttachedAndArrivingUnitsUntilTheCount) {
  const std::string record = tvtest::temp_path("cli-watch-record.jsonl");
  std::remove(record.c_str());
  // One unit is attached at the start and two arrive, which makes exactly the three that --count
  // waits for. The arrival on 1-5 names no serial, so it gets the numbered one of the third unit,
  // KL-000003.
  const std::string script = R"({"arrivals": [{"at_ms": 20000, "port": "1-4", "serial": "KL-LATE"},
                                              {"at_ms": 40000, "port": "1-5", "in_bootloader": true}]})";
  auto r = fleet(1, "flash --watch --count 3 --record " + record + " " + firmware(), script);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto docs = json_lines(r.out);
  ASSERT_EQ(docs.size(), 4u) << r.out;
  std::vector<std::string> ports;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(docs[i]["ok"].get<bool>()) << docs[i].dump();
    ports.push_back(docs[i]["unit"]["port"]);
  }
  // A sorted vector, unlike a set, keeps duplicates, so a unit that was flashed twice would show.
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<std::string>{"1-1", "1-4", "1-5"}));
  EXPECT_EQ(docs[3]["summary"], json::parse(R"({"units":3,"succeeded":3,"failed":0})"));
  std::map<std::string, json> by_port;
  for (const auto& l : json_lines(tvtest::slurp(record))) by_port[l["port"]] = l;
  ASSERT_EQ(by_port.size(), 3u);
  EXPECT_EQ(by_port["1-4"]["serial_before"], "KL-LATE");
  EXPECT_EQ(by_port["1-5"]["serial_before"], nullptr);
  EXPECT_EQ(by_port["1-5"]["serial_after"], "KL-000003");
}

TEST(CliWatch, AFailingUnitGivesItsExitCodeAndTheOthersStillPass) {
  // 1-2 fails long before 1-3 arrives at 20000 ms, so the run has to go on watching after a
  // failure. The failed unit still counts towards --count: one failed and two passed make three.
  const std::string script = R"({"port": "1-2", "fault": {"transfer": 6, "error": "pipe"},
                                 "arrivals": [{"at_ms": 20000, "port": "1-3"}]})";
  auto r = fleet(2, "flash --watch --count 3 " + firmware(), script);
  EXPECT_EQ(r.exit_code, 6) << r.err;
  const auto docs = json_lines(r.out);
  ASSERT_EQ(docs.size(), 4u) << r.out;
  EXPECT_EQ(docs[3]["summary"], json::parse(R"({"units":3,"succeeded":2,"failed":1})"));
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(docs[i]["ok"].get<bool>(), docs[i]["unit"]["port"] != "1-2") << docs[i].dump();
}

TEST(CliWatch, CountWithoutWatchAndWatchWithASelectionAreUsageErrors) {
  for (const char* args :
       {"flash --count 2 ", "flash --watch --all ", "flash --watch --port 1-1 ", "flash --watch --count 0 "}) {
    // Two units are attached, so exit code 2 can only come from the options; with no unit the code
    // would be 5.
    auto r = fleet(2, std::string(args) + firmware());
    EXPECT_EQ(r.exit_code, 2) << args << r.out;
  }
}

}  // namespace
