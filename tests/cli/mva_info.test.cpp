#include "lib_desktop/mva_info.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "lib_desktop/json_mva.hpp"
#include "cli_run.hpp"
#include "mva_builder.hpp"

namespace {

using tvtest::MvaBuilder;

using tvtest::CliRun;

CliRun run_cli(const std::string& args) { return tvtest::run_cli(args, "cli"); }

std::string fixture(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const std::string path = tvtest::temp_path(name);
  tvtest::write_file(path, bytes);
  return path;
}

TEST(CliInspect, JsonIsExactlyTheInspectionAnswerOnOneLine) {
  const std::string path = fixture("cli-json.mva", MvaBuilder()
                                                       .version(1)
                                                       .code(0x10000, 0x3000, {.flashboot_size = 0x200})
                                                       .constant(0x1F0000, 5000)
                                                       .config(0x1FF000, 300)
                                                       .build());
  CliRun r = run_cli("inspect " + path + " --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto info = app_lib::inspect_mva(path);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(r.out, app_lib::encode(*info).dump() + "\n");
}

TEST(CliInspect, ErrorsGoToStderrWithExitCode1) {
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {tvtest::temp_path("cli-missing.mva"),
       "Không đọc được file " + tvtest::temp_path("cli-missing.mva") + ": No such file or directory\n"},
      {fixture("cli-bad.mva", MvaBuilder().magic(0x4D, 0x5A).version(1).build()), "Invalid MVA magic: 4D 5A\n"},
  };
  for (const auto& c : cases)
    for (const char* flag : {"", " --json"}) {
      CliRun r = run_cli("inspect " + c.path + flag);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.message);
    }
  EXPECT_NE(run_cli("inspect").exit_code, 0);
  EXPECT_NE(run_cli("").exit_code, 0);
}

TEST(CliInspect, SummaryShowsWhatATechnicianMustNotMiss) {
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
  std::snprintf(crc, sizeof crc, "MISMATCH: computed 0x%04X, stored 0x%04X", info->mva.crc_computed,
                info->mva.crc_stored);
  EXPECT_TRUE(has(crc)) << r.out;
  EXPECT_TRUE(has("0x00011000-0x00013000  Const")) << r.out;
  EXPECT_TRUE(has("OVERLAPS previous by 4096 bytes")) << r.out;
  EXPECT_TRUE(has("gap of 2015232 bytes")) << r.out;  // 0x1FF000 - 0x13000
  EXPECT_TRUE(has("! khối metadata không có magic C9BDBEB0")) << r.out;
  EXPECT_TRUE(has("Code    at 0x00010000       8192 bytes      2 chunks  erase wait 6 ms")) << r.out;
  EXPECT_TRUE(has("mini-MVA")) << r.out;
  EXPECT_TRUE(has("Expected flash    at least")) << r.out;
}

TEST(CliInspect, SummaryWithoutCodeMetadata) {
  const std::string path = fixture("cli-nocode.mva", MvaBuilder().version(1).config(0x1FF000, 3).build());
  CliRun r = run_cli("inspect " + path);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("no mini-MVA: Missing code metadata for FlashBoot"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("! không đọc được metadata trong payload Code"), std::string::npos) << r.out;
}

}  // namespace
