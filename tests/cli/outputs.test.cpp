// The files a run writes (--events, --usb-trace, --record) never destroy the
// firmware, never hang on a FIFO nobody reads, and a failed write is an error
// of its own (exit 9) that keeps the job's outcome in the JSON.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "mva_builder.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using tvtest::CliRun;

// Each run gets the simulated bus and virtual time. These flags go in front, so args may start
// with more global flags or with the command itself.
CliRun run_cli(const std::string& args) {
  return tvtest::run_cli("--simulate --virtual-time " + args, "cli-outputs");
}

// Writes a fresh image under the caller's name. With a name for each test, one that damaged its
// file could not upset another.
std::string firmware(const std::string& name) {
  const std::string p = tvtest::temp_path(name);
  tvtest::write_file(p, tvtest::v125_mva());
  return p;
}

// Each case names one file twice: by the same path, through a symlink or a hard link, inside
// invoke's JSON, as the sim script, or as two outputs. All must end with exit 2 and leave the
// contents as they were.
TEST(CliOutputs, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsWritten) {
  const std::string fw = firmware("cli-outputs-fw.mva");
  const std::string original = tvtest::slurp(fw);
  const std::string soft = tvtest::temp_path("cli-outputs-soft.jsonl"), hard = tvtest::temp_path("cli-outputs-hard");
  // Creating a link throws when the name is taken, so leftovers from an earlier run go first.
  // Removing a symlink removes the link, not the firmware it points to.
  fs::remove(soft);
  fs::remove(hard);
  // Both links reach the firmware under another name. Comparing path strings would miss them, so
  // these cases hold only if the files themselves are compared.
  fs::create_symlink(fw, soft);
  fs::create_hard_link(fw, hard);
  const std::string script = tvtest::text_file("cli-outputs-script.json", "{}");
  const std::string trace = tvtest::temp_path("cli-outputs-trace.jsonl");

  struct Case {
    std::string args;
    std::string message;  // its start
  };
  const Case cases[] = {
      {"--events " + fw + " flash " + fw, "--events " + fw + " is the same file as the firmware file " + fw},
      {"--usb-trace " + soft + " flash " + fw, "--usb-trace " + soft + " is the same file as the firmware file"},
      {"--events " + hard + " flash --all " + fw, "--events " + hard + " is the same file as the firmware file"},
      {"flash --all --record " + soft + " " + fw, "--record " + soft + " is the same file as the firmware file"},
      {"--events " + fw + " invoke inspect_mva '{\"path\":\"" + fw + "\"}'",
       "--events " + fw + " is the same file as the firmware file"},
      {"--sim-script " + script + " --usb-trace " + script + " list",
       "--usb-trace " + script + " is the same file as --sim-script"},
      {"--events " + trace + " --usb-trace " + trace + " flash " + fw,
       "--events and --usb-trace name the same file " + trace},
  };
  for (const auto& c : cases) {
    CliRun r = run_cli("--json " + c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args << "\n" << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["error"]["kind"], "invalid") << c.args;
    // rfind with position 0 can match only at the start, so this is a prefix test. Some cases
    // leave out the end of the message, such as the firmware path.
    EXPECT_EQ(doc["error"]["message"].get<std::string>().rfind(c.message, 0), 0u) << doc.dump();
    // Compared after each case, so a truncated file is blamed on the command that caused it.
    EXPECT_EQ(tvtest::slurp(fw), original) << c.args;
    EXPECT_EQ(tvtest::slurp(script), "{}") << c.args;
  }
  // Had an output replaced the link with a new file, soft would no longer be a symlink. The trace
  // path must not appear either, which shows the refusal comes before the outputs are created.
  EXPECT_TRUE(fs::is_symlink(soft));
  EXPECT_FALSE(fs::exists(trace));
}

// A plain open of a FIFO for writing blocks until a reader opens it. A run that did so would never
// return here, so coming back with exit 2 is itself part of the check.
TEST(CliOutputs, AFifoWithoutAReaderIsRefusedAtOnce) {
  const std::string fifo = tvtest::temp_path("cli-outputs-fifo");
  ::unlink(fifo.c_str());
  // mkfifo fails on a name that exists, hence the unlink before it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fw = firmware("cli-outputs-fifo.mva");
  // Each element joins a literal to a std::string, so all three have the same type, which the
  // braced list needs for its type to be deduced.
  for (const std::string& args : {"--usb-trace " + fifo + " list", "--events " + fifo + " flash " + fw,
                                  "flash --all --record " + fifo + " " + fw}) {
    CliRun r = run_cli(args);
    EXPECT_EQ(r.exit_code, 2) << args;
    EXPECT_NE(r.err.find(fifo + ": no program is reading from it"), std::string::npos) << r.err;
  }
}

// /dev/full opens normally and fails each write with ENOSPC, so these runs get past the checks on
// the path and fail only while writing.
TEST(CliOutputs, AFullDeviceIsExitNineAndTheJobsOutcomeStays) {
  const std::string fw = firmware("cli-outputs-full.mva");
  {
    CliRun r = run_cli("--json --events /dev/full flash " + fw);
    EXPECT_EQ(r.exit_code, 9) << r.err;
    const json doc = json::parse(r.out);
    // ok is false although the flash succeeded, so a caller must read written and unit to learn
    // the job's result.
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["error"]["kind"], "output");
    EXPECT_EQ(doc["error"]["message"], "cannot write the events file /dev/full: No space left on device");
    // The flash itself went through, and says so.
    EXPECT_EQ(doc["written"]["code"], true);
    EXPECT_EQ(doc["unit"]["mode"], "application");
    EXPECT_NE(r.err.find("cannot write the events file /dev/full: No space left on device"), std::string::npos);
  }
  {
    // Without --json the report is on stderr; the job's summary still reaches stdout.
    CliRun r = run_cli("--usb-trace /dev/full flash " + fw);
    EXPECT_EQ(r.exit_code, 9) << r.err;
    EXPECT_NE(r.out.find("written: FlashBoot=no Code=yes"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("cannot write the USB trace /dev/full: No space left on device"), std::string::npos);
  }
  {
    CliRun r = run_cli("--json flash --all --record /dev/full " + fw);
    EXPECT_EQ(r.exit_code, 9) << r.err;
    const auto lines = tvtest::lines_of(r.out);
    // With --all, stdout holds one line for the unit and then the summary. The output failure
    // belongs to the whole run, so it appears in the summary and the unit's line keeps ok true.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(json::parse(lines[0])["ok"], true);  // the unit's own line
    const json summary = json::parse(lines[1]);
    EXPECT_EQ(summary["error"]["kind"], "output");
    EXPECT_EQ(summary["summary"]["succeeded"], 1);
  }
  {
    // A job that failed keeps its own exit code; the output failure rides along.
    const std::string bad_ack = tvtest::text_file("cli-outputs-bad-ack.json", R"({"acks": {"0": 0}})");
    CliRun r = run_cli("--json --sim-script " + bad_ack + " --events /dev/full flash " + fw);
    // The script answers acknowledgement 0 with 0x00, so the flash fails with exit 6, which takes
    // precedence over 9. error is then taken by the job, and the file's failure moves to
    // output_error.
    EXPECT_EQ(r.exit_code, 6) << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["error"]["message"], "Chunk 1 bad ACK: 0x00");
    EXPECT_EQ(doc["output_error"]["kind"], "output");
  }
}

// Reading these devices up to end of file would never finish, so the run must look at the file
// type first. Unreadable firmware exits with 4, not with the 2 of a refused output path.
TEST(CliOutputs, SpecialFilesAsFirmwareAreRefusedAtOnce) {
  for (const char* path : {"/dev/zero", "/dev/urandom"}) {
    CliRun r = run_cli(std::string("--json inspect ") + path);
    EXPECT_EQ(r.exit_code, 4) << path;
    EXPECT_EQ(json::parse(r.out)["error"]["message"],
              std::string("Không đọc được file ") + path + ": not a regular file");
  }
}

// invoke's @FILE is read as firmware is: a FIFO nobody writes to or a device
// that never ends is refused at once, and a plain file still works.
TEST(CliOutputs, AnArgumentsFileIsReadOnlyWhenItIsARegularFile) {
  const std::string fifo = tvtest::temp_path("cli-outputs-args-fifo");
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer, ever
  const std::string missing = tvtest::temp_path("cli-outputs-no-args.json");
  ::unlink(missing.c_str());
  struct Case {
    std::string path;
    std::string reason;
  };
  // The vector type is spelled out because nested braces alone give the loop no type to deduce.
  // The missing file keeps the system's own reason, apart from the two that exist but are not
  // regular.
  for (const Case& c : std::vector<Case>{
           {fifo, "not a regular file"}, {"/dev/zero", "not a regular file"}, {missing, "No such file or directory"}}) {
    CliRun r = run_cli("--json invoke inspect_mva @" + c.path);
    EXPECT_EQ(r.exit_code, 2) << c.path << r.err;
    EXPECT_EQ(json::parse(r.out)["error"]["message"], "cannot read " + c.path + ": " + c.reason);
  }
  const std::string fw = firmware("cli-outputs-args.mva");
  // The inner pair starts with a string, so the library builds the object {"path": fw} and not an
  // array, and dump escapes the path as needed.
  const std::string args = tvtest::text_file("cli-outputs-args.json", json{{"path", fw}}.dump());
  CliRun r = run_cli("--json invoke inspect_mva @" + args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The chip name comes from the image, so it shows that the path in the file reached the command.
  EXPECT_EQ(json::parse(r.out)["answer"]["mva"]["chip_name"], "MT166");
}

}  // namespace
