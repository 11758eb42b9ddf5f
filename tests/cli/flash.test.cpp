// tonvale-cli flash as a production script drives it: every exit code made by a
// simulated chip, the one JSON document on stdout, stdout free of progress.
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "common/sha256.hpp"
#include "mva_builder.hpp"

namespace {

using json = nlohmann::ordered_json;
using tvtest::CliRun;
using tvtest::MvaBuilder;

// Shares one pair of output files among the tests here, which works because each run is waited for
// and read back before the next begins.
CliRun run_cli(const std::string& args) {
  return tvtest::run_cli(args, "cli-flash");
}

// Every region a whole number of chunks: Code 2, Const 3, Config 1.
const std::string& firmware() {
  // The lambda runs on the first call alone, so the tests in one process share a single file and
  // must not modify it.
  static const std::string path = [] {
    const std::string p = tvtest::temp_path("cli-flash.mva");
    // 2 + 3 + 1 chunks of 4096 bytes make 24 KiB; the progress percentages and the least duration
    // expected further down rest on these sizes.
    tvtest::write_file(p, MvaBuilder()
                              .version(0x00010205)
                              .code(0x10000, 2 * 4096)
                              .constant(0x1F0000, 3 * 4096)
                              .config(0x1FF000, 4096)
                              .build());
    return p;
  }();
  return path;
}

// Builds the global options that go before the subcommand, with a trailing space so that callers
// can append directly. "empty bus" is a marker for a bus without controllers, not a script. Each
// non-empty script overwrites the same file, so a returned string must be used before the next
// call with another script.
std::string sim(const std::string& script = "") {
  std::string args = "--simulate --virtual-time ";
  if (script == "empty bus") return args + "--sim-controllers 0 ";
  if (!script.empty()) args += "--sim-script " + tvtest::text_file("cli-flash-script.json", script) + " ";
  return args;
}

// Looks for pieces of progress bars, log lines and the closing summary; one match is enough. The
// exit code test applies it to stdout, where none of them may appear.
bool shows_progress(const std::string& text) {
  for (const char* mark : {"[#", "[-", "%  ", "[info]", "[warn]", "upload flags", "done in"})
    if (text.find(mark) != std::string::npos) return true;
  return false;
}

// One row of the exit code table. Each row runs once with --json and once without, and both runs
// must give the same exit code. An empty message still demands some error text in the JSON run,
// while the plain run then goes without a message check.
struct ExitCase {
  const char* name;
  std::string script;  // empty: the default chip
  std::string args;    // after the global options
  int exit_code;
  const char* kind;     // null: success
  std::string message;  // exact; empty: not checked (beyond being there)
  const char* unit;     // where the unit ends up; null: not checked
};

TEST(CliFlash, EveryExitCodeWithOneJsonDocumentAndCleanStdout) {
  const std::string& fw = firmware();
  // The codes covered are 0 success, 1 other, 2 bad arguments or script, 3 cancelled, 4 file
  // refused, 5 device not found, 6 USB or protocol failure, 7 no bootloader in time, 8 regions
  // skipped and 10 unit not back in its application. Production scripts branch on these, so
  // changing one changes the command's contract.
  const ExitCase cases[] = {
      {"ok", "", "flash " + fw, 0, nullptr, "", "application"},
      {"other", "", "invoke no_such_command", 1, "other", "", nullptr},
      {"invalid-args", "", R"(invoke inspect_mva '{"path":1}')", 2, "invalid",
       "invalid args `path` for command `inspect_mva`: invalid type: integer `1`, expected a string", nullptr},
      {"usage", "", "flash", 2, "usage", "file is required", nullptr},
      {"usage-script", R"({"bassic": []})", "flash " + fw, 2, "usage", R"(sim script: script: unknown key "bassic")",
       nullptr},
      {"cancelled", R"({"cancel_at_check": 20})", "flash --dry-run " + fw, 3, "cancelled", "Upload cancelled",
       "bootloader"},
      {"missing-file", "", "flash /nonexistent/fw.mva", 4, "file_refused",
       "Không đọc được file /nonexistent/fw.mva: No such file or directory", nullptr},
      {"expect", "", "flash --expect-size 1 " + fw, 4, "file_refused", "", nullptr},
      {"not-found", "", "flash --bus 1 --address 9 " + fw, 5, "not_found",
       "không tìm thấy thiết bị tại bus 1 address 9", "absent"},
      {"unplug", R"({"fault": {"transfer": 5, "unplug": true}})", "flash " + fw, 6, "usb",
       "No such device (it may have been disconnected)", "absent"},
      {"transfer-error", R"({"fault": {"transfer": 1, "error": "timeout"}})", "flash " + fw, 6, "usb",
       "Operation timed out", "bootloader"},
      {"bad-ack", R"({"acks": {"0": 0}})", "flash " + fw, 6, "protocol", "Chunk 1 bad ACK: 0x00", "bootloader"},
      {"short-reply", R"({"basic": [{"length": 11}]})", "flash " + fw, 6, "protocol",
       "phản hồi cxxx chỉ 11 byte, cần >= 12", "bootloader"},
      {"no-bootloader", R"({"appears_after_reset": false})", "flash " + fw, 7, "timeout",
       "Timeout: không thấy bootloader 0000:2244 sau khi reset.", "absent"},
      {"skipped", R"({"basic": ["55 55 55 55"]})", "flash " + fw, 8, "skipped",
       "the chip asked for regions that were not written: FlashBoot (allow_flashboot tắt)", "application"},
      // Only a unit running its application again is a pass.
      {"nothing asked", R"({"basic": ["00 00 00 00"]})", "flash " + fw, 10, "not_running",
       "the unit did not come back to its application", "bootloader"},
      {"nothing asked of a recovery unit", R"({"basic": ["00 00 00 00"], "in_bootloader": true})", "flash " + fw, 10,
       "not_running", "the unit did not come back to its application", "bootloader"},
      {"never back", R"({"return_delay_ms": 60000})", "flash " + fw, 10, "not_running",
       "the unit did not come back to its application", "absent"},
      {"nothing attached", "empty bus", "flash --record " + tvtest::temp_path("cli-flash-none.jsonl") + " " + fw, 5,
       "not_found", "", nullptr},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    CliRun j = run_cli(sim(c.script) + "--json " + c.args);
    EXPECT_EQ(j.exit_code, c.exit_code) << j.err;
    const auto lines = tvtest::lines_of(j.out);
    // A stray progress line on stdout would make this two lines or more, and a script parsing
    // stdout would break.
    ASSERT_EQ(lines.size(), 1u) << j.out;
    // With exceptions off, bad JSON gives a discarded value that is not an object, so the next
    // assertion reports the output instead of the parser throwing.
    const json doc = json::parse(lines[0], nullptr, false);
    ASSERT_TRUE(doc.is_object()) << j.out;
    // ordered_json keeps keys in the order they were read, so begin() really is the first key in
    // the printed text.
    EXPECT_EQ(doc.begin().key(), "ok");
    EXPECT_EQ(doc["ok"], c.kind == nullptr);
    if (c.kind) {
      EXPECT_EQ(doc["error"]["kind"], c.kind);
      const std::string message = doc["error"]["message"];
      if (!c.message.empty()) {
        EXPECT_EQ(message, c.message);
      } else {
        EXPECT_FALSE(message.empty());
      }
      // The message goes to stderr even with --json, so a log of stderr alone still shows why the
      // run failed.
      EXPECT_NE(j.err.find(message), std::string::npos) << j.err;
    }
    if (c.unit) {
      EXPECT_EQ(doc["unit"]["mode"], c.unit) << doc.dump();
    }

    // The same case without --json: sim() writes the script again and the simulated chip starts
    // afresh in a new process.
    CliRun h = run_cli(sim(c.script) + c.args);
    EXPECT_EQ(h.exit_code, c.exit_code) << h.err;
    EXPECT_FALSE(shows_progress(h.out)) << h.out;
    if (c.kind && !c.message.empty()) {
      EXPECT_NE(h.err.find(c.message), std::string::npos) << h.err;
    }
  }
}

TEST(CliFlash, JsonReportsTheFileTheTimeAndWhereTheUnitEnded) {
  CliRun r = run_cli(sim() + "--json -q flash " + firmware());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc["dry_run"], false);
  EXPECT_EQ(doc["file"]["path"], firmware());
  EXPECT_EQ(doc["file"]["size"], tvtest::slurp(firmware()).size());
  EXPECT_TRUE(doc["file"]["crc"].is_number_unsigned());
  // The version 0x00010205 shown byte by byte, lowest first: 05, 02, 01, 00.
  EXPECT_EQ(doc["file"]["version"], "05 02 01 00");
  // Virtual time: the bootloader wait, 6 chunks of 80 ms pacing, the erase waits and the pauses.
  EXPECT_GT(doc["duration_ms"].get<long long>(), 6 * 80);
  // FlashBoot is false because the default chip does not ask for it; the other three regions are
  // asked for and present in the file.
  EXPECT_EQ(doc["written"], json::parse(R"({"flashboot":false,"code":true,"const":true,"config":true})"));
  // A real run reports `written` and a dry run `would_write`, never both, so a script cannot
  // mistake a rehearsal for a flash.
  EXPECT_FALSE(doc.contains("would_write"));
  // The controller came back after the finish frame, at a new address on its own port, and was read there.
  EXPECT_EQ(doc["unit"],
            json::parse(R"({"mode":"application","bus":1,"address":3,"port":"1-1","serial":"KL-000001"})"));
}

TEST(CliFlash, DryRunSaysNothingWasWrittenAndWhereTheUnitWaits) {
  CliRun h = run_cli(sim() + "flash --dry-run " + firmware());
  ASSERT_EQ(h.exit_code, 0) << h.err;
  EXPECT_NE(h.out.find("DRY RUN — nothing was written; would write: Code, Const, Config\n"), std::string::npos)
      << h.out;
  // The real summary's label must be missing, or a dry run could be read as a finished one.
  EXPECT_EQ(h.out.find("written:"), std::string::npos) << h.out;
  // A dry run still restarts the controller into its bootloader and leaves it there, which is why
  // the address has moved from 1 to 2.
  EXPECT_NE(h.out.find("unit:    in its bootloader at bus 1 address 2\n"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("skipped: FlashBoot (allow_flashboot tắt) (by the options: a dry run asks the chip nothing)\n"),
            std::string::npos)
      << h.out;
  // Both streams are joined so that one search covers them. The chip was never asked for its
  // flags, so no line may claim that it asked for a region.
  EXPECT_EQ((h.out + h.err).find("asked for"), std::string::npos) << h.out << h.err;

  CliRun j = run_cli(sim() + "--json flash --dry-run " + firmware());
  ASSERT_EQ(j.exit_code, 0) << j.err;
  const json doc = json::parse(j.out);
  EXPECT_EQ(doc["dry_run"], true);
  EXPECT_FALSE(doc.contains("written"));
  EXPECT_EQ(doc["would_write"], json::parse(R"({"flashboot":false,"code":true,"const":true,"config":true})"));
  EXPECT_EQ(doc["unit"]["mode"], "bootloader");
}

// A file the job would refuse never restarts the unit: no transfer at all.
TEST(CliFlash, RefusedFilesCauseNoUsbTraffic) {
  const std::string bad = tvtest::temp_path("cli-flash-badcrc.mva");
  tvtest::write_file(bad, MvaBuilder().code(0x10000, 4096).bad_crc().build());
  const std::string trace = tvtest::temp_path("cli-flash-refused.jsonl");
  const auto file = tvtest::slurp(firmware());
  // 64 hex digits, so it is well formed and is refused as a mismatch with exit code 4, not as a
  // bad argument with exit code 2.
  const std::string other_sha(64, '0');
  for (const std::string& args :
       {"flash " + bad, "flash --expect-crc 0x0000 --expect-size 7 " + firmware(),
        "flash --expect-chip P20 " + firmware(), "flash --expect-sha256 " + other_sha + " " + firmware(),
        "flash --all --expect-sha256 " + other_sha + " " + firmware()}) {
    CliRun r = run_cli(sim() + "--usb-trace " + trace + " --json " + args);
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_EQ(tvtest::slurp(trace), "") << args;
    EXPECT_EQ(json::parse(r.out)["unit"], nullptr);
  }
  CliRun r = run_cli(sim() + "--json flash --expect-size 7 --expect-crc 0x0000 " + firmware());
  const std::string message = json::parse(r.out)["error"]["message"];
  // rfind with position 0 tests for a prefix. The CRC found is left open, as it depends on the
  // built file; the size found is compared exactly.
  EXPECT_EQ(message.rfind("file changed since inspection: expected 7 bytes with CRC 0x0000, found " +
                              std::to_string(file.size()) + " bytes with CRC 0x",
                          0),
            0u)
      << message;

  // The right size and CRC pass.
  CliRun probe = run_cli("--json inspect " + firmware());
  // The CRC is taken from inspect, so this also checks that what inspect prints can be handed to
  // flash as the expected value.
  const unsigned crc = json::parse(probe.out)["mva"]["crc_computed"];
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%04X", crc);
  CliRun ok =
      run_cli(sim() + "flash --expect-size " + std::to_string(file.size()) + " --expect-crc " + hex + " " + firmware());
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  // 0x1FFFF is above 0xFFFF. Exit code 2 shows that it is turned down as an argument, while a mere
  // mismatch would give 4.
  EXPECT_EQ(run_cli(sim() + "flash --expect-crc 0x1FFFF " + firmware()).exit_code, 2);

  // The chip as inspect names it, in any letter case.
  CliRun chip = run_cli(sim() + "--json flash --expect-chip P20 " + firmware());
  EXPECT_EQ(json::parse(chip.out)["error"]["message"], "the file is for chip MT166, not P20");
  EXPECT_EQ(json::parse(chip.out)["error"]["kind"], "file_refused");
  EXPECT_EQ(run_cli(sim() + "flash --expect-chip mt166 " + firmware()).exit_code, 0);

  // The pinned SHA-256, in either letter case; a refusal shows the one found.
  const std::string sha = tv::sha256_hex(std::vector<std::uint8_t>(file.begin(), file.end()));
  std::string upper = sha;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run_cli(sim() + "flash --expect-sha256 " + upper + " " + firmware()).exit_code, 0);
  CliRun pinned = run_cli(sim() + "--json flash --expect-sha256 " + other_sha + " " + firmware());
  const json refused = json::parse(pinned.out);
  EXPECT_EQ(refused["error"]["message"], "the file's SHA-256 is " + sha + ", not the pinned " + other_sha);
  EXPECT_EQ(refused["error"]["kind"], "file_refused");
  EXPECT_EQ(refused["error"]["found"]["sha256"], sha);
  // In turn: 63 digits, 65 digits, then two of the right length, 64, with a 0x prefix or a final
  // g. The last two show that checking the length alone is not enough.
  for (const std::string& malformed : {sha.substr(1), sha + "0", "0x" + sha.substr(2), sha.substr(1) + "g"}) {
    CliRun r = run_cli(sim() + "--json flash --expect-sha256 " + malformed + " " + firmware());
    EXPECT_EQ(r.exit_code, 2) << malformed;
    EXPECT_EQ(json::parse(r.out)["error"]["kind"], "usage") << malformed;
  }
}

// -q keeps progress and the result; the default hides the frames and hex
// dumps that -v shows.
TEST(CliFlash, QuietAndVerboseChooseTheLines) {
  const std::string frame = "[info] -> cxxx";
  const std::string basic = "[info] thân BASIC 56 byte:";
  const std::string flags = "[info] BASIC_CMD: flags [55 55 55 00]";
  CliRun normal = run_cli(sim() + "flash " + firmware());
  CliRun verbose = run_cli(sim() + "-v flash " + firmware());
  // Here -q follows the subcommand, while other tests put it before; both places must be accepted.
  CliRun quiet = run_cli(sim() + "flash -q " + firmware());
  for (const CliRun* r : {&normal, &verbose, &quiet}) {
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_NE(r->err.find("] 100%"), std::string::npos) << r->err;
    EXPECT_NE(r->err.find("done in "), std::string::npos) << r->err;
    EXPECT_NE(r->out.find("written: FlashBoot=no Code=yes Const=yes Config=yes"), std::string::npos);
  }
  EXPECT_EQ(normal.err.find(frame), std::string::npos);
  EXPECT_EQ(normal.err.find(basic), std::string::npos);
  // The decoded flags line stays in the default output; just the raw frames and the body dump need
  // -v.
  EXPECT_NE(normal.err.find(flags), std::string::npos);
  EXPECT_NE(verbose.err.find(frame), std::string::npos);
  EXPECT_NE(verbose.err.find(basic), std::string::npos);
  EXPECT_EQ(quiet.err.find("[info]"), std::string::npos) << quiet.err;
  EXPECT_EQ(quiet.err.find("upload flags"), std::string::npos) << quiet.err;
  // The chip's flags read the same as the job learns them and in the summary.
  const std::string chip_flags = "Code=yes Const=yes Config=yes FlashBoot=no (raw 0x00555555)\n";
  // The bytes 55 55 55 00 read lowest first give 0x00555555. The last byte belongs to FlashBoot,
  // hence its "no". stderr and the summary must share this exact text.
  EXPECT_NE(normal.err.find("upload flags: " + chip_flags), std::string::npos) << normal.err;
  EXPECT_NE(normal.out.find("flags:   " + chip_flags), std::string::npos) << normal.out;
}

// One overall line: off a terminal it is printed at each region's end. The
// rate counts chunk time only, so the erase waits and BASIC commands between
// regions leave it at the pacing's 4096 bytes per 80 ms.
TEST(CliFlash, OverallProgressLineAndSummary) {
  CliRun r = run_cli(sim() + "-q flash " + firmware());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = tvtest::lines_of(r.err);
  // Three region ends plus the closing "done in" line. -q matters here, since log lines would add
  // to the count.
  ASSERT_EQ(lines.size(), 4u) << r.err;
  // 8 of 24 KiB is 33% and fills 8 of the bar's 24 cells. 4 KiB per 80 ms is 50 KiB/s, so the 16
  // KiB left take 0.32 s, shown as 0.3.
  EXPECT_EQ(lines[0], "[########----------------]  33%  8.0 KiB of 24.0 KiB  50.0 KiB/s  0.3 s left  Code");
  // 20 of 24 KiB is 83%, and the last 4 KiB at 50 KiB/s take 0.08 s, shown as 0.1.
  EXPECT_EQ(lines[1], "[####################----]  83%  20.0 KiB of 24.0 KiB  50.0 KiB/s  0.1 s left  Const");
  EXPECT_EQ(lines[2], "[########################] 100%  24.0 KiB of 24.0 KiB  50.0 KiB/s  0.0 s left  Config");
  EXPECT_EQ(lines[3].rfind("done in ", 0), 0u) << lines[3];
  EXPECT_NE(lines[3].find(" s: wrote Code, Const, Config (24.0 KiB)"), std::string::npos) << lines[3];
}

// A unit that a failed flash left in its bootloader is flashed from there,
// followed by its port and read when it is back; --record writes its line.
TEST(CliFlash, RecoveryUnitIsFollowedByItsPortAndReadWhenBack) {
  const std::string script = R"({"in_bootloader": true})";
  CliRun h = run_cli(sim(script) + "flash " + firmware());
  ASSERT_EQ(h.exit_code, 0) << h.err;
  // Address 2, not the 3 of a normal flash: this unit begins in its bootloader, so it reappears on
  // the bus once instead of twice.
  EXPECT_NE(h.out.find("unit:    running its application at bus 1 address 2\n"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("serial:  KL-000001, read after the flash\n"), std::string::npos) << h.out;

  const std::string record = tvtest::temp_path("cli-flash-record.jsonl");
  // A record left by an earlier run is removed so that the single line asserted below comes from
  // this one. A failure because no file exists does not matter.
  std::remove(record.c_str());
  CliRun j = run_cli(sim(script) + "--json flash --record " + record + " " + firmware());
  ASSERT_EQ(j.exit_code, 0) << j.err;
  const auto lines = tvtest::lines_of(tvtest::slurp(record));
  ASSERT_EQ(lines.size(), 1u);
  const json line = json::parse(lines[0]);
  EXPECT_EQ(line["outcome"], "passed");
  EXPECT_EQ(line["ended"], "application");
  // No serial was read before the flash, as the unit started in its bootloader; the one afterwards
  // comes from the application.
  EXPECT_EQ(line["serial_before"], nullptr);
  EXPECT_EQ(line["serial_after"], "KL-000001");
}

// wait --for unit takes a unit in either mode and says which.
TEST(CliFlash, WaitForAUnitAcceptsOneInItsBootloader) {
  const std::string script = R"({"in_bootloader": true})";
  // With a timeout of 0 the unit must be accepted as it already stands, without waiting for it to
  // change mode.
  CliRun j = run_cli(sim(script) + "--json wait --for unit --timeout 0");
  ASSERT_EQ(j.exit_code, 0) << j.err;
  const json doc = json::parse(j.out);
  EXPECT_EQ(doc["mode"], "bootloader");
  EXPECT_EQ(doc["port"], "1-1");
  // The same bootloader does not count as a controller, so this wait ends as not found.
  EXPECT_EQ(run_cli(sim(script) + "wait --for controller --timeout 0").exit_code, 5);
  CliRun app = run_cli(sim() + "--json wait --for unit --timeout 0");
  ASSERT_EQ(app.exit_code, 0) << app.err;
  EXPECT_EQ(json::parse(app.out)["mode"], "application");
  EXPECT_EQ(run_cli(sim("empty bus") + "wait --for unit --timeout 0").exit_code, 5);
}

// A refused file is described as it was found at flash time, beside the refusal.
TEST(CliFlash, ARefusalStatesWhatWasFoundOnDisk) {
  const std::string bad = tvtest::temp_path("cli-flash-found-badcrc.mva");
  tvtest::write_file(bad, MvaBuilder().version(0x00010205).code(0x10000, 4096).bad_crc().build());
  const std::string junk = tvtest::temp_path("cli-flash-found-junk.mva");
  // Two bytes can be read but not parsed, so the size is known while the CRC and version are not.
  tvtest::write_file(junk, std::vector<std::uint8_t>{'M', 'V'});
  const auto size = [](const std::string& p) { return tvtest::slurp(p).size(); };
  // size and version are json values so that one comparison covers both a known value and null.
  struct Case {
    const char* name;
    std::string args;
    json size;       // found
    bool crc_known;  // a CRC was found
    json version;
    const char* problem;  // prefix; null: none
  };
  // The rows go from most known to least: a parsed file gives size, CRC and version, an unparsable
  // one its size alone, and a missing one nothing but the problem text.
  const Case cases[] = {
      {"bad CRC", bad, size(bad), true, "05 02 01 00", nullptr},
      {"another file", "--expect-size 7 " + firmware(), size(firmware()), true, "05 02 01 00", nullptr},
      {"does not parse", junk, 2, false, nullptr, "File too small: 2 bytes"},
      {"missing", "/nonexistent/fw.mva", nullptr, false, nullptr, "Không đọc được file /nonexistent/fw.mva"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRun r = run_cli(sim() + "--json flash " + c.args);
    EXPECT_EQ(r.exit_code, 4) << r.err;
    const json found = json::parse(r.out)["error"]["found"];
    EXPECT_EQ(found["size"], c.size);
    // Only the presence of a CRC is checked here, not its value.
    EXPECT_EQ(found["crc"].is_number(), c.crc_known) << found.dump();
    EXPECT_EQ(found["version"], c.version);
    if (c.problem) {
      EXPECT_EQ(found["problem"].get<std::string>().rfind(c.problem, 0), 0u) << found.dump();
    } else {
      // A file that parses has no problem of its own, even when it is refused for its CRC or for
      // not matching the expected size.
      EXPECT_TRUE(found["problem"].is_null());
    }
  }
}

}  // namespace
