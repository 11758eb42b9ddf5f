/*
 * Runs the CLI's inspect command on small images and checks its report, its JSON and its exit
 * status. Each image is put together by MvaBuilder, stored by fixture() under a name of its own
 * and passed to run_cli(). Where the expected values come from the image, the tests ask
 * app_lib::inspect_mva about the same file, so that the command and the library have to agree.
 * Refused files, damaged images and the estimated flash time are covered as well.
 */
#include "lib_desktop/mva_info.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cli_run.hpp"
#include "lib_desktop/json_mva.hpp"
#include "mva_builder.hpp"

namespace {

using tvtest::MvaBuilder;

using tvtest::CliRun;

CliRun run_cli(const std::string& args) {
  return tvtest::run_cli(args, "cli");
}

std::string fixture(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const std::string path = tvtest::temp_path(name);
  tvtest::write_file(path, bytes);
  return path;
}

TEST(CliInspect, JsonIsTheInspectionAnswerWithOkOnOneLine) {
  const std::string path = fixture("cli-json.mva", MvaBuilder()
                                                       .version(1)
                                                       .code(0x10000, 0x3000, {.flashboot_size = 0x200})
                                                       .constant(0x1F0000, 5000)
                                                       .config(0x1FF000, 300)
                                                       .build());
  // Here --json follows the subcommand, while other tests put it first; both places have to work.
  CliRun r = run_cli("inspect " + path + " --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto info = app_lib::inspect_mva(path);
  ASSERT_TRUE(info.ok());
  ASSERT_EQ(tvtest::lines_of(r.out).size(), 1u);
  auto doc = app_lib::json::parse(r.out);
  // "ok" must come first, ahead of the report. It is then removed, and the rest has to match the
  // library's encoding character for character.
  EXPECT_EQ(doc.begin().key(), "ok");
  EXPECT_EQ(doc["ok"], true);
  doc.erase("ok");
  EXPECT_EQ(doc.dump(), app_lib::encode(*info).dump());
}

// The window's English and next step first, then the back end's own text;
// --json carries the English as error.hint beside the raw message.
TEST(CliInspect, RefusedFilesExit4WithTheirTextExplained) {
  const std::string missing = tvtest::temp_path("cli-missing.mva");
  const struct {
    std::string path;
    std::string message;
    std::string family;
    std::string text;
    std::string action;
  } cases[] = {
      {missing, "Không đọc được file " + missing + ": No such file or directory", "file-read",
       "The file " + missing + " could not be read: No such file or directory.",
       "Check that the file is still there and readable, then load it again."},
      {fixture("cli-bad.mva", MvaBuilder().magic(0x4D, 0x5A).version(1).build()), "Invalid MVA magic: 4D 5A", "not-mva",
       "This is not an MVA firmware file: it begins with the bytes 4D 5A instead of “MV”.",
       "Choose the .mva firmware file."},
  };
  for (const auto& c : cases) {
    // The layout is the explanation, then the next step and the raw message in parentheses, each
    // on a line indented by two spaces. With --json the same text still goes to stderr, so both
    // runs are compared with this one string.
    const std::string shown = c.text + "\n  " + c.action + "\n  (" + c.message + ")\n";
    CliRun r = run_cli("inspect " + c.path);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, shown);
    CliRun j = run_cli("inspect " + c.path + " --json");
    EXPECT_EQ(j.exit_code, 4);
    EXPECT_EQ(j.err, shown);
    auto doc = app_lib::json::parse(j.out);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["error"]["kind"], "file_refused");
    EXPECT_EQ(doc["error"]["message"], c.message);
    EXPECT_EQ(doc["error"]["hint"], (app_lib::json{{"family", c.family}, {"text", c.text}, {"action", c.action}}));
  }
  // A text the table does not know stays as it is, without a hint.
  CliRun u = run_cli("--json --simulate reset --serial KL-nobody");
  EXPECT_EQ(u.exit_code, 5);
  // The document is not const, so operator[] yields null for a missing key: the check accepts an
  // absent hint as well as a null one.
  EXPECT_TRUE(app_lib::json::parse(u.out)["error"]["hint"].is_null()) << u.out;
  // Without an explanation there is nothing to put above the raw message, so the line in
  // parentheses must not appear.
  EXPECT_EQ(u.err.find("\n  ("), std::string::npos) << u.err;
  EXPECT_EQ(run_cli("inspect").exit_code, 2);
  EXPECT_EQ(run_cli("").exit_code, 2);
}

TEST(CliInspect, SummaryShowsWhatATechnicianMustNotMiss) {
  // Code is reported at 0x10000 although the builder is given 0, so its 0x2000 bytes end at
  // 0x12000. Const starts at 0x11000, which makes the overlap 0x1000, or 4096 bytes. The warnings
  // do not stop the report, and the exit code stays 0.
  const std::string path = fixture("cli-human.mva", MvaBuilder()
                                                        .chip(0xB2, 0xA8)
                                                        .code(0x00000000, 0x2000, {.hdr_magic = false})
                                                        .constant(0x00011000, 0x2000)  // inside Code
                                                        .config(0x001FF000, 300)       // after a gap
                                                        .bad_crc()
                                                        .build());
  CliRun r = run_cli("inspect " + path);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto info = app_lib::inspect_mva(path);
  ASSERT_TRUE(info.ok());
  auto has = [&](const std::string& s) { return r.out.find(s) != std::string::npos; };
  EXPECT_TRUE(has("AP1048P2 (0xB2A8)"));
  char crc[80];
  // The expected line is built from the library's own values, so the test does not depend on the
  // checksum of this particular image.
  std::snprintf(crc, sizeof crc, "MISMATCH: computed 0x%04X, stored 0x%04X", info->mva.crc_computed,
                info->mva.crc_stored);
  EXPECT_TRUE(has(crc)) << r.out;
  EXPECT_TRUE(has("0x00011000-0x00013000  Const")) << r.out;
  EXPECT_TRUE(has("OVERLAPS previous by 4096 bytes")) << r.out;
  EXPECT_TRUE(has("gap of 2015232 bytes")) << r.out;  // 0x1FF000 - 0x13000
  EXPECT_TRUE(has("! khối metadata không có magic C9BDBEB0 — The code metadata lacks its marker C9BDBEB0.")) << r.out;
  // 8192 bytes are two chunks of 4096, and the erase wait of 6 ms is 3 ms for each.
  EXPECT_TRUE(has("Code    at 0x00010000       8192 bytes      2 chunks  erase wait 6 ms")) << r.out;
  EXPECT_TRUE(has("mini-MVA")) << r.out;
  EXPECT_TRUE(has("Expected flash    about")) << r.out;
}

TEST(CliInspect, SummaryWithoutCodeMetadata) {
  const std::string path = fixture("cli-nocode.mva", MvaBuilder().version(1).config(0x1FF000, 3).build());
  CliRun r = run_cli("inspect " + path);
  // Missing Code metadata is not a refusal for a plain inspect: the report is printed, says what
  // is absent and exits with 0.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("no mini-MVA: Missing code metadata for FlashBoot"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("! không đọc được metadata trong payload Code"), std::string::npos) << r.out;
}

// --check turns what a flash would refuse or warn about into exit status 4;
// the report itself is printed all the same.
TEST(CliInspect, CheckRefusesBadCrcAndWarnings) {
  // plain_exit is 0 in all five rows, so the nonzero codes come from --check alone. The first row
  // shows that --check accepts an image with nothing to complain about.
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
    int plain_exit;
    int check_exit;
    std::string message;  // empty: no refusal
  } cases[] = {
      {"clean", MvaBuilder().code(0x10000, 0x2000).constant(0x1F0000, 100).build(), 0, 0, ""},
      {"badcrc", MvaBuilder().code(0x10000, 0x2000).bad_crc().build(), 0, 4, "CRC file MVA sai: tính 0x"},
      {"nomagic", MvaBuilder().code(0x10000, 0x2000, {.hdr_magic = false}).build(), 0, 4,
       "khối metadata không có magic C9BDBEB0"},
      {"nocode", MvaBuilder().version(1).config(0x1FF000, 3).build(), 0, 4,
       "không đọc được metadata trong payload Code"},
      {"unknownchip", MvaBuilder().chip(0x14, 0x01).code(0x10000, 0x2000).build(), 0, 4,
       "mã chip 0x1401 không có trong bảng chip"},
  };
  for (const auto& c : cases) {
    const std::string path = fixture(std::string("cli-check-") + c.name + ".mva", c.file);
    EXPECT_EQ(run_cli("inspect " + path).exit_code, c.plain_exit) << c.name;
    CliRun r = run_cli("inspect --check " + path);
    EXPECT_EQ(r.exit_code, c.check_exit) << c.name;
    // The report goes to stdout even when the file is refused, so the reader can see what the
    // refusal is about.
    EXPECT_NE(r.out.find("Write plan"), std::string::npos) << c.name;
    CliRun j = run_cli("--json inspect --check " + path);
    EXPECT_EQ(j.exit_code, c.check_exit) << c.name;
    auto doc = app_lib::json::parse(j.out);
    EXPECT_TRUE(doc.contains("mva")) << c.name;  // the report goes with the refusal
    EXPECT_EQ(doc["ok"], c.message.empty()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(doc["error"]["kind"], "file_refused");
      // rfind with position 0 matches only at the start, which makes this a prefix test. The
      // message may go on with values that depend on the image, such as the computed CRC.
      EXPECT_EQ(doc["error"]["message"].get<std::string>().rfind(c.message, 0), 0u) << doc["error"];
    }
  }
}

// The expected duration follows the page: the planned regions with their
// waits and an estimate of the USB time; FlashBoot (and the dual-bank pause
// it brings) is added only when it is written.
TEST(CliInspect, EstimateLeavesFlashBootOutOfThePlannedRegions) {
  // The image carries a dual-bank marker, so the 4 s pause applies, but it has to appear only in
  // the FlashBoot note. Fixed waits of 349 ms are shown as 0.3 s, and with 60 ms of USB time the
  // 409 ms total is shown as 0.4 s.
  const std::string path =
      fixture("cli-estimate.mva", MvaBuilder().code(0x10000, 0x3000, {.dual_bank_marker = 0x46}).build());
  CliRun r = run_cli("inspect " + path);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // 3 Code chunks: 9 ms erase + 3 x 80 ms pacing + 100 ms before finish = 349 ms fixed, + 3 x 20 ms USB.
  EXPECT_NE(r.out.find("Expected flash    about 0.4 s for the planned regions (0.3 s of it fixed waits)"),
            std::string::npos)
      << r.out;
  // The text stops after "4." on purpose, so the whole seconds are pinned down while the decimals
  // may change.
  EXPECT_NE(r.out.find("FlashBoot adds 4."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(includes the 4 s dual-bank pause)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("at least"), std::string::npos) << r.out;
}

}  // namespace
