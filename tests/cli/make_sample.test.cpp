// tonvale-make-sample reads its options wherever they stand and never takes
// one for the output name.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "mva/mva.hpp"

namespace {

namespace fs = std::filesystem;

// Changes into dir first, so that a relative output name lands there and any file written by
// mistake is seen by files_in. Returns -1 when the shell did not exit normally, which matches no
// expected code.
int run_in(const fs::path& dir, const std::string& args) {
  const std::string cmd = "cd '" + dir.string() + "' && " + TONVALE_MAKE_SAMPLE_PATH + " " + args + " >out.txt 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Leaves out the out.txt that run_in creates, and sorts because directory_iterator gives no fixed
// order.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "out.txt") out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MakeSample, OptionsAreNeverTakenForTheOutputName) {
  // The third and fourth rows differ only in the option: without --code-bytes the size is 0x60000.
  const struct {
    const char* args;
    int exit_code;
    std::vector<std::string> files;
    std::uint64_t code_bytes;  // of the file written, 0: none
  } cases[] = {
      {"--help", 0, {}, 0},
      {"--code-bytes 0x20000 fw.mva", 0, {"fw.mva"}, 0x20000},
      {"fw.mva --code-bytes 0x20000", 0, {"fw.mva"}, 0x20000},
      {"fw.mva", 0, {"fw.mva"}, 0x60000},
      {"--code-bytes", 2, {}, 0},
      {"", 2, {}, 0},
      {"--bogus fw.mva", 2, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The row's index, from pointer subtraction, gives each case its own directory. It is emptied
    // first, because leftovers would be counted as output.
    const fs::path dir = tvtest::temp_path(std::string("make-sample-") + std::to_string(&c - cases));
    fs::remove_all(dir);
    fs::create_directories(dir);
    EXPECT_EQ(run_in(dir, c.args), c.exit_code) << tvtest::slurp((dir / "out.txt").string());
    EXPECT_EQ(files_in(dir), c.files);
    if (c.code_bytes) {
      const std::string bytes = tvtest::slurp((dir / "fw.mva").string());
      // Parses the file back, so the size is checked in the image's own metadata and not just by
      // the file's existence.
      auto m = mva::parse(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      ASSERT_TRUE(m.ok()) << m.error();
      ASSERT_TRUE(m->code_meta.has_value());
      EXPECT_EQ(m->code_meta->code_size, c.code_bytes);
    }
  }
}

}  // namespace
