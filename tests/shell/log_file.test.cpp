// The production log reaches only a file the user picked, and only a regular
// one: a FIFO must not hang the station, a link must not lead elsewhere.
#include "shell/log_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/messages.hpp"

namespace {

namespace fs = std::filesystem;

class ProductionLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tv-log-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "picked");
    std::ofstream(dir / "elsewhere.txt") << "keep\n";
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& rel) const { return (dir / rel).string(); }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir;
  shell::FsScope scope{shell::Resolver::best, "/nonexistent-home"};
};

TEST_F(ProductionLog, APickedFileIsCreatedAndAppendedTo) {
  const std::string log = path("picked/line.jsonl");
  scope.allow(log);  // the save dialog grants the name before the file exists
  for (const char* line : {"one\n", "two\n"}) {
    auto fd = shell::open_production_log(scope, log);
    ASSERT_TRUE(fd) << fd.error();
    ASSERT_EQ(::write(fd->get(), line, 4), 4);
    // Blocking again: the station's writes and syncs must not see EAGAIN.
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  }
  EXPECT_EQ(slurp(log), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600);
}

TEST_F(ProductionLog, WhatTheUserDidNotPickOrIsNoRegularFileIsRefused) {
  ASSERT_EQ(::mkfifo(path("picked/fifo").c_str(), 0600), 0);
  fs::create_directories(dir / "picked" / "folder");
  // Picked as a new name; a link put there afterwards must not lead out.
  scope.allow(path("picked/link.jsonl"));
  fs::create_symlink(dir / "elsewhere.txt", dir / "picked" / "link.jsonl");
  struct Case {
    std::string path;
    bool grant;
    std::string error;
  };
  const Case cases[] = {
      {path("picked/never-picked.jsonl"), false, std::string(tv::msg::kLogNotPicked)},
      {"relative.jsonl", false, std::string(tv::msg::kLogNotPicked)},
      // With a reader the open succeeds; the descriptor is still no regular file.
      {path("picked/fifo"), true, tv::msg::log_write_failed("it is not a regular file")},
      {path("picked/link.jsonl"), false, "The production log could not be written: "},
      {path("picked/folder"), true, "The production log could not be written: "},
  };
  const int reader = ::open(path("picked/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.grant) scope.allow(c.path);
    auto fd = shell::open_production_log(scope, c.path);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().rfind(c.error, 0), 0u) << fd.error();
  }
  ::close(reader);
  EXPECT_EQ(slurp(path("elsewhere.txt")), "keep\n");
  // Without a reader the open fails at once (ENXIO): a FIFO never holds the station up.
  scope.allow(path("picked/fifo"));
  auto alone = shell::open_production_log(scope, path("picked/fifo"));
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.kind(), tv::ErrorKind::Output);
}

}  // namespace
