#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/fs_plugin.hpp"
#include "shell/fs_scope.hpp"

namespace {

namespace fs = std::filesystem;
using shell::json;

// A private tree:  picked/{a.txt, sub/b.bin, link-out -> ../secret.txt}
//                  picked2/  secret.txt  lines.txt
class FsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tonvale-fs-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "picked" / "sub");
    fs::create_directories(root_ / "picked2");
    write(root_ / "picked" / "a.txt", "alpha\n");
    write(root_ / "picked" / "sub" / "b.bin", std::string("\x00\x01\xFF\x80", 4));
    write(root_ / "secret.txt", "secret\n");
    fs::create_symlink("../secret.txt", root_ / "picked" / "link-out");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

  tv::Result<shell::PluginAnswer> call(const std::string& command, const fs::path& path, json extra = json::object()) {
    extra["path"] = path.string();
    return plugin_.call(command, extra);
  }

  fs::path root_;
  shell::FsScope scope_;
  shell::FsPlugin plugin_{scope_};
};

TEST_F(FsPluginTest, NothingIsReachableBeforeTheUserPicks) {
  for (const char* command :
       {"fs:exists", "fs:read_text_file", "fs:read_file", "fs:read_dir", "fs:read_text_file_lines"}) {
    auto r = call(command, root_ / "picked" / "a.txt");
    ASSERT_FALSE(r.ok()) << command;
    EXPECT_TRUE(r.error().starts_with("forbidden path: " + (root_ / "picked" / "a.txt").string())) << r.error();
  }
  auto mk = call("fs:mkdir", root_ / "new");
  EXPECT_FALSE(mk.ok());
  EXPECT_FALSE(fs::exists(root_ / "new"));
}

TEST_F(FsPluginTest, APickedFileGrantsThatFileOnly) {
  scope_.allow(root_ / "picked" / "a.txt");
  auto text = call("fs:read_text_file", root_ / "picked" / "a.txt");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->value, "alpha\n");
  EXPECT_FALSE(call("fs:read_dir", root_ / "picked").ok());
  EXPECT_FALSE(call("fs:read_file", root_ / "picked" / "sub" / "b.bin").ok());
}

TEST_F(FsPluginTest, APickedDirectoryGrantsItsTreeButNothingThatEscapesIt) {
  scope_.allow(root_ / "picked");
  EXPECT_TRUE(call("fs:read_file", root_ / "picked" / "sub" / "b.bin").ok());
  // Each of these names a place outside the picked directory.
  const fs::path escapes[] = {
      root_ / "picked" / ".." / "secret.txt",
      root_ / "picked" / "sub" / ".." / ".." / "secret.txt",
      root_ / "picked" / "missing" / ".." / ".." / "secret.txt",
      root_ / "picked" / "link-out",  // symbolic link to a file outside
      root_ / "picked2",              // shares a name prefix, not a parent
  };
  for (const auto& path : escapes) {
    auto r = call("fs:read_text_file", path);
    EXPECT_FALSE(r.ok()) << path;
  }
  auto relative = plugin_.call("fs:exists", json{{"path", "picked/a.txt"}});
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error(), "path must be absolute: picked/a.txt");
}

TEST_F(FsPluginTest, ReadsAnswerWhatIsOnDisk) {
  scope_.allow(root_ / "picked");
  auto bytes = call("fs:read_file", root_ / "picked" / "sub" / "b.bin");
  ASSERT_TRUE(bytes.ok());
  ASSERT_TRUE(bytes->bytes.has_value());
  EXPECT_EQ(*bytes->bytes, (std::vector<std::uint8_t>{0x00, 0x01, 0xFF, 0x80}));

  // Invalid UTF-8 becomes U+FFFD instead of breaking the JSON answer.
  auto text = call("fs:read_text_file", root_ / "picked" / "sub" / "b.bin");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->value, std::string("\x00\x01\xEF\xBF\xBD\xEF\xBF\xBD", 8));

  auto dir = call("fs:read_dir", root_ / "picked");
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->value, json::parse(R"([
    {"name":"a.txt","isDirectory":false,"isFile":true,"isSymlink":false},
    {"name":"link-out","isDirectory":false,"isFile":true,"isSymlink":true},
    {"name":"sub","isDirectory":true,"isFile":false,"isSymlink":false}])"));

  auto exists = call("fs:exists", root_ / "picked" / "nope.txt");
  ASSERT_TRUE(exists.ok());
  EXPECT_EQ(exists->value, false);
  EXPECT_FALSE(call("fs:read_file", root_ / "picked" / "nope.txt").ok());
  EXPECT_FALSE(call("fs:read_file", root_ / "picked" / "sub").ok());
}

TEST_F(FsPluginTest, MkdirInsideTheScope) {
  scope_.allow(root_ / "picked");
  EXPECT_FALSE(call("fs:mkdir", root_ / "picked" / "x" / "y").ok());  // parent missing
  ASSERT_TRUE(call("fs:mkdir", root_ / "picked" / "x" / "y", json{{"recursive", true}}).ok());
  EXPECT_TRUE(fs::is_directory(root_ / "picked" / "x" / "y"));
  EXPECT_FALSE(call("fs:mkdir", root_ / "picked" / "x").ok());  // already there
  EXPECT_TRUE(call("fs:mkdir", root_ / "picked" / "x", json{{"recursive", true}}).ok());
}

TEST_F(FsPluginTest, LineReaderHandsOutBatchesUntilDone) {
  std::string content;
  const std::size_t total = shell::FsPlugin::kLinesPerBatch + 2;
  for (std::size_t i = 0; i < total; ++i) content += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  write(root_ / "picked2" / "lines.txt", content);
  scope_.allow(root_ / "picked2" / "lines.txt");

  auto id = call("fs:read_text_file_lines", root_ / "picked2" / "lines.txt");
  ASSERT_TRUE(id.ok()) << id.error();
  std::vector<std::string> lines;
  bool done = false;
  int batches = 0;
  while (!done) {
    auto next = plugin_.call("fs:read_text_file_lines_next", json{{"id", id->value}});
    ASSERT_TRUE(next.ok()) << next.error();
    for (const auto& l : next->value["lines"]) lines.push_back(l.get<std::string>());
    done = next->value["done"].get<bool>();
    ASSERT_LT(++batches, 5);
  }
  ASSERT_EQ(lines.size(), total);
  EXPECT_EQ(lines[1], "line 1");  // "\r\n" stripped
  EXPECT_EQ(lines.back(), "line " + std::to_string(total - 1));

  auto after = plugin_.call("fs:read_text_file_lines_next", json{{"id", id->value}});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "unknown reader id " + id->value.dump());
}

}  // namespace
