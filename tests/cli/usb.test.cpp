#include <gtest/gtest.h>
#include <sys/wait.h>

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

CliRun run_cli(const std::string& args) { return tvtest::run_cli(args, "cli-usb"); }

TEST(CliUsb, ListJsonIsTheDeviceListAnswer) {
  auto r = run_cli("--simulate list --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out);
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["vendor_id"], 0x8888);
  EXPECT_EQ(j[0]["address"], 1);
  EXPECT_EQ(j[0]["interfaces"][0]["class"], 3);
  EXPECT_EQ(j[0].begin().key(), "bus");

  auto table = run_cli("--simulate list");
  ASSERT_EQ(table.exit_code, 0);
  EXPECT_NE(table.out.find("8888:0001 sdk"), std::string::npos) << table.out;
}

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
  ASSERT_EQ(n, 1);
  auto j = nlohmann::ordered_json::parse(last);
  EXPECT_EQ(j["data"], "a5 5a 00 00");
  EXPECT_EQ(j["w_value"], 0x0200);
  EXPECT_EQ(j["result"], 4);
}

TEST(CliUsb, ErrorsGoToStderrWithTheirText) {
  struct Case {
    const char* args;
    int exit_code;
    const char* err;
  };
  const Case cases[] = {
      {"--simulate report get --bus 1 --address 9", 1, "không tìm thấy thiết bị tại bus 1 address 9\n"},
      {"--simulate report get --bus 1 --address 1 --kind Input", 1, "report type không hợp lệ: Input\n"},
      {"--simulate monitor --bus 2 --address 1 --count 1", 1, "không tìm thấy thiết bị tại bus 2 address 1\n"},
  };
  for (const auto& c : cases) {
    auto r = run_cli(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

TEST(CliUsb, MonitorDrawsOneFramePerReading) {
  auto r = run_cli("--simulate monitor --bus 1 --address 1 --count 2 --interval 10");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::size_t frames = 0;
  for (auto pos = r.out.find("out Mon"); pos != std::string::npos; pos = r.out.find("out Mon", pos + 1)) ++frames;
  EXPECT_EQ(frames, 2u);
  EXPECT_NE(r.out.find("dB reduction"), std::string::npos);
}

TEST(CliUsb, WaitBootGivesUpWithNull) {
  auto r = run_cli("--simulate wait-boot --timeout 0 --json");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "null\n");
}

}  // namespace
