// The simulated line that tonvale-cli --simulate and tonvale-demo both build:
// the controller count and the script decide the bus, and the script file is
// read like any path from outside.
#include "sim/line.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/sim_script.hpp"

namespace {

namespace fs = std::filesystem;

std::string temp_file(const std::string& name, const std::string& text) {
  const fs::path p = fs::temp_directory_path() / ("tv-sim-line-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  return p.string();
}

TEST(SimLine, CountAndScriptDecideTheBus) {
  const std::string script = temp_file("script.json", R"({"port": "1-2", "basic": ["00 00 00 00"]})");
  struct Case {
    std::size_t controllers;
    std::string script;
    std::size_t devices;
    std::vector<std::string> unit_ports;
    bool one_unit_chips;
  };
  const Case cases[] = {
      {1, "", 1, {}, true},
      {1, script, 1, {}, true},
      {3, script, 3, {"1-1", "1-2", "1-3"}, false},
      {0, "", 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.controllers << " controllers, script " << !c.script.empty());
    tv::VirtualClock clock;
    auto line = sim::make_line(clock, {c.controllers, c.script});
    ASSERT_TRUE(line) << line.error();
    ASSERT_NE(line->bus, nullptr);
    EXPECT_EQ(line->bus->devices().size(), c.devices);
    std::vector<std::string> ports;
    for (const auto& [port, chips] : line->unit_chips) ports.push_back(port);
    EXPECT_EQ(ports, c.unit_ports);
    EXPECT_EQ(line->chips != nullptr, c.one_unit_chips);
  }
  // A script naming a port applies to that unit only.
  tv::VirtualClock clock;
  auto line = sim::make_line(clock, {3, script});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->script.port, "1-2");
  EXPECT_EQ(line->unit_chips[1].second->script().basic.size(), 1u);
  EXPECT_TRUE(line->unit_chips[0].second->script().basic.empty());
}

// A FIFO without a writer would block the reader for good, /dev/zero would
// fill memory, and a directory reads as nothing: each is refused at once.
TEST(SimLine, ScriptPathsThatAreNotRegularFilesAreRefused) {
  const fs::path dir = fs::temp_directory_path() / ("tv-sim-line-dir-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string fifo = (dir / "fifo").string();
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (dir / "missing.json").string();
  for (const std::string& path : {fifo, dir.string(), std::string("/dev/zero"), missing}) {
    SCOPED_TRACE(path);
    auto script = sim::load_boot_script(path);
    ASSERT_FALSE(script);
    EXPECT_EQ(script.kind(), tv::ErrorKind::FileRefused);
    EXPECT_EQ(script.error().rfind("sim script: cannot read " + path + ": ", 0), 0u) << script.error();
    tv::VirtualClock clock;
    EXPECT_FALSE(sim::make_line(clock, {4, path}));
  }
  fs::remove_all(dir);
}

TEST(SimLine, ScriptLargerThanTheCapIsRefused) {
  const std::string big = temp_file("big.json", std::string(sim::kMaxScriptBytes + 1, ' '));
  auto script = sim::load_boot_script(big);
  ASSERT_FALSE(script);
  EXPECT_EQ(script.kind(), tv::ErrorKind::FileRefused);
  fs::remove(big);
}

}  // namespace
